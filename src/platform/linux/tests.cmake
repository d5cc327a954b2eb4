# Process facts, cgroup app ids and ALSA capture devices read from /proc, kept apart from the platform layer so they
# can be tested against fixture trees on any Linux machine.
add_library(micwatch_proc_facts STATIC proc_facts.cpp cgroup_app_id.cpp alsa_capture.cpp card_watch.cpp
            process_handles.cpp)
target_include_directories(micwatch_proc_facts PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(micwatch_proc_facts PRIVATE micwatch_model micwatch_warnings)

if(MICWATCH_TESTS)
  add_executable(proc_facts_test proc_facts_test.cpp cgroup_app_id_test.cpp alsa_capture_test.cpp card_watch_test.cpp
               process_handles_test.cpp)
  target_link_libraries(proc_facts_test PRIVATE micwatch_proc_facts micwatch_warnings
                        GTest::gtest_main)
  target_include_directories(proc_facts_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(proc_facts_test PRIVATE
                             MICWATCH_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # A blocking open of a FIFO would hang a test: fail it long before ctest's default.
  gtest_discover_tests(proc_facts_test PROPERTIES TIMEOUT 60)
endif()
