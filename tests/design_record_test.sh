#!/usr/bin/env bash
# Holds docs/ARCHITECTURE.md to the tree where a machine can tell:
#   - every folder the Folders table names exists, and every file the record names
#     by its path;
#   - no source includes a node header of a folder its row does not allow, and
#     libbacktrace and libyaml each have the one user the record names;
#   - every library of the Layers table is an installed one and the reverse, and the
#     node libraries its Links column names are the ones its target links;
#   - every installed header is listed in docs/components.md and the reverse;
#   - sources include the project's headers with its prefix, never "...";
#   - every header opens with a comment;
#   - no product source outside base/ calls write or writev;
#   - every test program in tests/ starts the node or a helper program (RUNS).
# Each finding is one line; the status is 1 when there is any.
#
# Usage: tests/design_record_test.sh [SOURCE_DIR]   (the tree this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"
record=docs/ARCHITECTURE.md
found=0
finding() {
  echo "design record: $*"
  found=1
}

# The rows of the record's table under the heading `## $1`, cells split by '|'.
table() {
  awk -v heading="## $1" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^\| / && !/^\| ---/ { print }' "$record" | tail -n +2
}
# The backticked words of a cell that end in '/': the folders it names.
folders_in() { grep -o '`[^`]*/`' <<<"$1" | tr -d '`' || true; }

# The code folders and what each may include, from the Folders table.
declare -A allowed=()
code_folders=()
while IFS='|' read -r _ folder _ may _; do
  for dir in $(folders_in "$folder"); do
    [[ -d $dir ]] || finding "the Folders table names $dir, which does not exist"
    case $dir in
      base/ | app/logger/ | app/ | config/ | cmd/node/ | testing/)
        code_folders+=("$dir")
        allowed[$dir]=$( (echo "$dir" && folders_in "$may") | sort -u | tr '\n' ' ')
        ;;
    esac
  done
done < <(table Folders)
((${#code_folders[@]} == 6)) || finding "the Folders table lacks a row of a code folder"
# Every file the record names by its path is there (<node/...> forms are includes).
while IFS= read -r path; do
  [[ $path == node/* || -e $path ]] || finding "the record names $path, which does not exist"
done < <(grep -oE '\b[a-z_]+(/[a-z_.]+)+\.(h|cpp|cmake|md|sh|py|in|json)\b' "$record" | sort -u)

# The folder of a node header (base/x.h, main.h): the longest code folder it is in.
folder_of() {
  local header=$1 best=""
  [[ $header == main.h ]] && header=cmd/node/main.h
  for dir in "${code_folders[@]}" tests/support/; do
    [[ $header == "$dir"* && ${#dir} -gt ${#best} ]] && best=$dir
  done
  echo "$best"
}

for dir in "${code_folders[@]}"; do
  for file in "$dir"*.h "$dir"*.cpp; do
    [[ -f $file ]] || continue
    may=${allowed[$dir]}
    # A test may also use the tests' support and the capture of standard error, and
    # reach a layer above to produce what it checks.
    [[ $file == *_test.cpp ]] && may="$may tests/support/ testing/ app/logger/"
    while IFS= read -r header; do
      target=$(folder_of "$header")
      [[ -n $target ]] || continue
      [[ " $may " == *" $target "* ]] ||
        finding "$file includes <node/$header>, but $dir may include only: ${allowed[$dir]}"
    done < <(sed -n 's/^#include <node\/\([^>]*\)>.*/\1/p' "$file")
  done
done
for pair in backtrace.h:base/stack_trace.cpp yaml.h:base/yaml_tree.cpp; do
  header=${pair%%:*}
  while IFS= read -r file; do
    [[ $file == "${pair#*:}" ]] || finding "$file includes <$header>; the record names ${pair#*:} its one user"
  done < <(grep -rl --include='*.cpp' --include='*.h' "^#include <$header>" "${code_folders[@]}" || true)
done

# The Layers table against the installed libraries and what each target links.
exported=$(sed -n '/^set(NODE_EXPORTED_LIBRARIES/,/)/p' cmake/NodeInstall.cmake |
  grep -o 'node_[a-z]*' | grep -v '^node_EXPORTED' | sed 's/^node_//' | sort)
listed=""
while IFS='|' read -r _ lib links _; do
  name=$(grep -o 'node::[a-z]*' <<<"$lib" | head -n 1 | sed 's/node:://') || continue
  listed+="$name"$'\n'
  said=$(tr ',' '\n' <<<"$links" | tr -d ' `' | grep -xE "$(paste -sd'|' <<<"$exported")" | sort || true)
  linked=$(cat ./*/CMakeLists.txt ./*/*/CMakeLists.txt 2>/dev/null |
    awk -v t="target_link_libraries(node_$name " 'index($0, t) == 1 { on = 1 }
      on { print } on && /\)/ { on = 0 }' |
    grep -o 'node_[a-z]*' | sed 's/^node_//' | grep -vx "$name" | sort -u || true)
  [[ $said == "$linked" ]] ||
    finding "node::$name links $(echo $linked) (CMake), the Layers table says $(echo $said)"
done < <(table Layers | grep '^| `node::')
[[ $(sort <<<"${listed%$'\n'}") == "$exported" ]] ||
  finding "the Layers table lists $(echo $listed), the installed libraries are $(echo $exported)"

# The installed headers against the header table of docs/components.md.
installed=$({
  sed -n '/^set(NODE_PUBLIC_HEADERS/,/)/p' cmake/NodeInstall.cmake | grep -o '[a-z_/]*\.h'
  echo main.h
} | sort)
documented=$(grep -o '^| `node/[a-z_/]*\.h`' docs/components.md | sed 's/^| `node\///; s/`$//' | sort)
while IFS= read -r header; do
  [[ -n $header ]] && finding "<node/$header> is installed but not in docs/components.md"
done < <(comm -23 <(echo "$installed") <(echo "$documented"))
while IFS= read -r header; do
  [[ -n $header ]] && finding "docs/components.md lists <node/$header>, which is not installed"
done < <(comm -13 <(echo "$installed") <(echo "$documented"))

sources=$(find "${code_folders[@]}" tests fuzz bench -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
while IFS= read -r hit; do
  finding "$hit: a header included without the prefix"
done < <(grep -Hn '^#include "' $sources || true)
for file in $(grep '\.h$' <<<"$sources"); do
  head -n 1 "$file" | grep -q '^//' || finding "$file does not open with a comment"
done
while IFS= read -r hit; do
  finding "$hit: write outside base/ (use base::WriteAll)"
done < <(grep -HnE '(^|[^A-Za-z0-9_.>])(::)?writev?\(' $(grep -v '_test\.cpp$' <<<"$sources" |
  grep -E '^(app|config|cmd|testing)/') | grep -vE '^[^:]*:[0-9]+: *//' || true)

# tests/: programs that start the node or a helper; scripts may check anything.
while IFS= read -r call; do
  name=$(sed 's/^node_test(\([^ ]*\).*/\1/' <<<"$call")
  [[ $call == *" SCRIPT "* || $call == *" RUNS "* ]] ||
    finding "tests/ declares $name, which starts no program: a unit test goes beside its code"
done < <(awk '/^node_test\(/ { on = 1; line = "" } on { line = line " " $0 }
  on && /\)/ { print substr(line, 2); on = 0 }' tests/CMakeLists.txt)

[[ $found = 0 ]] || exit 1
echo "design record: the tree holds to docs/ARCHITECTURE.md where checked"
