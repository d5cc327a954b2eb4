# shellcheck shell=bash
# Sourced by scripts/sanitize, soak, fuzz and stress after common.sh: the
# sanitizer build trees and the runtime options that make every sanitizer
# report fail the run.
#
# Trees (kept between runs, like build/; the /build*/ folders are ignored by
# git): build-asan and build-tsan, or MICWATCH_ASAN_DIR / MICWATCH_TSAN_DIR.
#
# AddressSanitizer + UndefinedBehaviorSanitizer are built with clang: with
# g++ the UBSan runtime is a second library whose reports ignore log_path when
# ASan is loaded, and micwatch sends its own standard error to /dev/null, so a
# UBSan report from the tool would be lost. ThreadSanitizer is built with g++,
# the compiler the tool ships with. Compiler warnings are the main build's
# job; these trees never treat them as errors.

asan_dir=${MICWATCH_ASAN_DIR:-build-asan}
tsan_dir=${MICWATCH_TSAN_DIR:-build-tsan}

# configure_tree DIR C-COMPILER C++-COMPILER SANITIZERS [CMAKE-ARGS...]
configure_tree() {
  local dir=$1 cc=$2 cxx=$3 sanitizers=$4
  shift 4
  quietly cmake -S . -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DMICWATCH_SANITIZE="$sanitizers" -DMICWATCH_STATIC_CXX_RUNTIME=OFF -DMICWATCH_WERROR=OFF "$@"
}

configure_asan_tree() { configure_tree "$asan_dir" clang clang++ address,undefined; }
configure_tsan_tree() { configure_tree "$tsan_dir" gcc g++ thread; }

# sanitizer_options REPORT-DIR: every report is written to a file in
# REPORT-DIR (the tool's own standard error is /dev/null) and ends the process
# with a failing status.
sanitizer_options() {
  local reports=$1
  export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="log_path=$reports/lsan"
  export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
}

# check_reports REPORT-DIR: prints every report and fails when there is one.
check_reports() {
  local reports=$1 found=0 file
  for file in "$reports"/*; do
    [ -e "$file" ] || continue
    found=$((found + 1))
    echo "=== sanitizer report $(basename "$file")"
    cat "$file"
  done
  if [ "$found" -ne 0 ]; then
    echo "FAIL: $found sanitizer report(s)"
    return 1
  fi
}
