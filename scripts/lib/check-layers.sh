# shellcheck shell=bash
# check_layers BUILD_DIR: every folder of src/ whose code is a CMake library
# includes only headers of folders its library links directly, and no two
# folders include each other. Prints each folder's includes and fails on a
# breach. The links come from CMake's own dependency graph of BUILD_DIR.
check_layers() {
  local build graph
  build=$(cd "$1" && pwd)
  graph=$(mktemp -d)
  (cd "$graph" && cmake --graphviz="$graph/deps.dot" "$build" >/dev/null)
  # "a -> b" for every direct link, from the graph's edge comments.
  local links
  links=$(grep -ho '// micwatch[a-z_]* -> micwatch[a-z_]*' "$graph"/deps.dot | sed 's#^// ##' | sort -u)
  rm -rf "$graph"

  local failed=0 folder library included target pairs="" linker
  while read -r folder library; do
    included=$(git ls-files "$folder/*.cpp" "$folder/*.h" | grep -v '_test\.cpp$' | grep -v "^$folder/[a-z_]*/" |
      xargs -r grep -ho '^#include "[a-z_/]*\.h"' | sed 's#^\#include "##; s#"$##' |
      while read -r header; do folder_of "$header"; done | sort -u | grep -vx "$folder" || true)
    echo "$folder ($library): ${included//$'\n'/ }"
    for target in $included; do
      pairs+="$folder $target"$'\n'
      local wanted
      wanted=$(library_of "$target")
      # src/app's main.cpp is the tool's own, outside micwatch_app.
      linker=$library
      [ "$folder" != src/app ] || linker="\(micwatch_app\|micwatch\)"
      if ! grep -qx "$linker -> $wanted" <<<"$links"; then
        echo "  includes $target but $library does not link $wanted"
        failed=1
      fi
    done
  done < <(layer_folders)
  while read -r folder target; do
    [ -n "$folder" ] || continue
    if grep -qx "$target $folder" <<<"$pairs"; then
      echo "  $folder and $target include each other"
      failed=1
    fi
  done <<<"$pairs"
  return "$failed"
}

# The folder a header path (relative to src/) lives in.
folder_of() {
  case $1 in
    platform/platform.h) echo src/platform ;;
    platform/linux/*/*) echo "src/$(cut -d/ -f1-3 <<<"$1")" ;;
    platform/linux/*) echo src/platform/linux ;;
    platform/macos/*) echo src/platform/macos ;;
    */*) echo "src/${1%%/*}" ;;
  esac
}

library_of() {
  case $1 in
    src/platform) echo micwatch_platform_api ;;
    src/platform/linux) echo micwatch_linux ;;
    src/platform/linux/*) echo "micwatch_${1##*/}" ;;
    src/platform/macos) echo micwatch_macos ;;
    *) echo "micwatch_${1##*/}" ;;
  esac
}

# Each folder whose code is a library, and the library. macos/ off macOS
# builds only its survey, which includes what the macOS build does.
layer_folders() {
  local folder
  for folder in src/model src/report src/survey src/app; do echo "$folder $(library_of "$folder")"; done
  echo "src/platform/macos micwatch_macos"
  echo "src/platform/linux micwatch_linux"
  for folder in src/platform/linux/*/; do
    folder=${folder%/}
    echo "$folder $(library_of "$folder")"
  done
}
