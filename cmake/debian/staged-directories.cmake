# Run by cpack on the package's staged tree, after the install rules and
# before the tree is packed (CPACK_PRE_BUILD_SCRIPTS). Every directory of the
# package is made 0755, as Debian wants them.
#
# CMake makes the directories it installs into with mkdir(2) under the
# builder's umask and never sets their mode afterwards, whatever
# CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says (CMake 3.25): built under
# umask 077 the package would hold usr/, usr/bin/ and the rest as 0700, and
# dpkg would create any of them that a machine lacks that way. Files are not
# touched: their install rules give their modes.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "no staged tree at CPACK_TEMPORARY_DIRECTORY \"${CPACK_TEMPORARY_DIRECTORY}\"")
endif()
file(GLOB_RECURSE micwatch_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(micwatch_staged_directories "${CPACK_TEMPORARY_DIRECTORY}")
foreach(path IN LISTS micwatch_staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    list(APPEND micwatch_staged_directories "${path}")
  endif()
endforeach()
file(CHMOD ${micwatch_staged_directories}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
