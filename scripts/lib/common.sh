# shellcheck shell=bash
# Sourced first by every script in scripts/ and .ci/:
#   source "$(dirname "$0")/lib/common.sh"
# Strict mode, the repository's root as the working directory, argument
# checks, and what is cleaned up when the script ends: on any exit, and on
# Ctrl-C or SIGTERM too (exit status 130 or 143).

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

# The script's usage line, without "usage: "; set before its arguments are
# checked.
usage=

# usage_error: prints the usage line, exit status 2.
usage_error() {
  echo "usage: $usage" >&2
  exit 2
}

# whole_numbers VALUE...: usage_error unless each is digits only.
whole_numbers() {
  local value
  for value in "$@"; do
    case $value in '' | *[!0-9]*) usage_error ;; esac
  done
}

# die MESSAGE: prints it after the script's name, exit status 1.
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# at_exit FUNCTION: runs it when the script ends, with the exit status as its
# argument; the last added runs first. Its failures do not change the status.
exit_functions=()
at_exit() { exit_functions+=("$1"); }

run_exit_functions() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#exit_functions[@]} - 1; i >= 0; i--)); do
    "${exit_functions[i]}" "$status" || true
  done
  exit "$status"
}
trap run_exit_functions EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# make_work_dir [NAME]: work, a new temporary directory (mode 700) named after
# NAME, removed with all it holds when the script ends.
make_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/${1:-micwatch}.XXXXXX")
  at_exit remove_work_dir
}
remove_work_dir() { rm -rf "$work"; }

# private_runtime: XDG_RUNTIME_DIR an empty directory of its own in work, so
# that nothing the script starts reaches the user's sound server.
private_runtime() {
  mkdir -m 700 "$work/runtime"
  export XDG_RUNTIME_DIR=$work/runtime
}

# quietly COMMAND...: runs it with its output kept back, shown only when it fails.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || tail -n 60 "$log"
  rm -f "$log"
  return "$status"
}

# package_installed PACKAGE: whether dpkg has it installed.
package_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}
