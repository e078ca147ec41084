#!/usr/bin/env bash
# Checks that each C++ file includes headers of other folders only from the
# libraries its own folder links (make lint-includes). Each folder of src/ with
# a CMakeLists.txt is one library (its add_library), src/ itself is the
# executable of the top CMakeLists.txt, and every include "DIR/NAME.hpp" of a
# header in another folder must name, in the including folder's
# target_link_libraries, the library of DIR itself, not one that brings it in
# on its way. The unit tests are held to what tests/CMakeLists.txt links each
# of them with: its folder's library (libs_DIR), its own extras
# (extra_libs_DIR/NAME) and test_support with what that links. Prints one
# line for each include that breaks the rule, and fails when there is any.
#   scripts/make/include-links.sh
set -euo pipefail
tag="make lint-includes"
usage_args=""
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
[ $# -eq 0 ] || unknown_argument "$1"
cd "$source_dir"

# The calls of a CMakeLists.txt that matter here, one a line: the command
# and its arguments, comments left out, a call over several lines joined.
cmake_calls() {
  awk '
    { sub(/#.*/, ""); text = text " " $0 }
    END {
      while (match(text, /(add_library|add_executable|target_link_libraries|set)[ \t]*\([^)]*\)/)) {
        call = substr(text, RSTART, RLENGTH)
        text = substr(text, RSTART + RLENGTH)
        sub(/\)$/, "", call)
        sub(/[ \t]*\(/, " ", call)
        gsub(/[ \t]+/, " ", call)
        print call
      }
    }' "$1"
}

# The libraries a target_link_libraries line names, visibility words left out.
linked_names() {
  local word out=
  for word in "$@"; do
    case $word in
    PUBLIC | PRIVATE | INTERFACE) ;;
    *) out+=" $word" ;;
    esac
  done
  echo "$out "
}

declare -A folder_lib=() links=()

# src/: each folder's library, and what each library links.
while IFS= read -r cmake; do
  folder=$(dirname "${cmake#src/}")
  while read -r command name rest; do
    # shellcheck disable=SC2086 # the arguments are words
    case $command in
    add_library) folder_lib[$folder]=$name ;;
    target_link_libraries) links[$name]+=$(linked_names $rest) ;;
    esac
  done < <(cmake_calls "$cmake")
done < <(find src -name CMakeLists.txt | sort)

# The executable built from src/main.cpp, in the top CMakeLists.txt.
while read -r command name rest; do
  # shellcheck disable=SC2086 # the arguments are words
  case $command in
  add_executable) [[ " $rest " != *" src/main.cpp "* ]] || folder_lib[.]=$name ;;
  target_link_libraries) links[$name]+=$(linked_names $rest) ;;
  esac
done < <(cmake_calls CMakeLists.txt)

# tests/: the libraries of each test folder, and the extras of single tests.
declare -A test_libs=() test_extras=()
support_links=
while read -r command name rest; do
  # shellcheck disable=SC2086 # the arguments are words
  case $command in
  set)
    case $name in
    libs_*) test_libs[${name#libs_}]=" $rest " ;;
    extra_libs_*) test_extras[${name#extra_libs_}]=" $rest " ;;
    esac
    ;;
  target_link_libraries) [ "$name" != test_support ] || support_links=$(linked_names $rest) ;;
  esac
done < <(cmake_calls tests/CMakeLists.txt)

status=0
checked=0

# Checks the includes of file, whose folder (below src/ or tests/) is folder,
# against owner (what the line names) and allowed (the libraries linked).
check_file() {
  local file=$1 folder=$2 owner=$3 allowed=$4 number text header header_folder lib
  checked=$((checked + 1))
  while IFS=: read -r number text; do
    header=${text#*\"}
    header=${header%%\"*}
    header_folder=$(dirname "$header")
    [ "$header_folder" != "$folder" ] || continue
    # A header of the tests themselves (test_support, a fixture).
    if [[ $file == tests/* && ! -e src/$header && -e tests/$header ]]; then continue; fi
    lib=${folder_lib[$header_folder]:-}
    if [ -z "$lib" ]; then
      say "$file:$number: includes \"$header\", which is in no library's folder"
      status=1
    elif [[ $allowed != *" $lib "* ]]; then
      say "$file:$number: includes \"$header\" of $lib, which $owner does not link"
      status=1
    fi
  done < <(grep -n '^#include "' "$file" || true)
}

while IFS= read -r file; do
  folder=$(dirname "${file#src/}")
  lib=${folder_lib[$folder]:-}
  if [ -z "$lib" ]; then
    say "$file: its folder has no library"
    status=1
    continue
  fi
  check_file "$file" "$folder" "the link line of $lib" "${links[$lib]:- }"
done < <(find src -name '*.cpp' -o -name '*.hpp' | sort)

for folder in "${!test_libs[@]}"; do
  [ -d "tests/$folder" ] || continue
  while IFS= read -r file; do
    name=$(basename "$file")
    unit=${name%_test.cpp}
    allowed="${test_libs[$folder]}$support_links"
    if [ "$unit" != "$name" ]; then
      # A test split by topic (NAME_TOPIC_test.cpp) takes the extras of NAME.
      allowed+="${test_extras[$folder/$unit]:-}${test_extras[$folder/${unit%%_*}]:-}"
    else
      # A fixture header may serve any test of its folder.
      for key in "${!test_extras[@]}"; do
        [ "${key%/*}" != "$folder" ] || allowed+=${test_extras[$key]}
      done
    fi
    check_file "$file" "$folder" "tests/CMakeLists.txt for $file" "$allowed"
  done < <(find "tests/$folder" -maxdepth 1 \( -name '*.cpp' -o -name '*.hpp' \) | sort)
done

[ "$status" -eq 0 ] || fail "includes above name libraries that their folders do not link"
say "every include of another folder's header in $checked files names a library its folder links"
