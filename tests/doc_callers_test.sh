#!/usr/bin/env bash
# The caller elements that the manual, the README and the guides show in example
# log lines (`node/node.cpp:197`) name the line of the logging call in the current
# sources: the line holds a logging call, and when the example shows the entry's
# message and the source has that message as a literal, the call is the one with
# that message. A change that moves a logging call fails here until the examples
# follow it.
#
# Usage: doc_callers_test.sh SOURCE_DIR [--fix]
#   --fix rewrites each stale line number whose message the source has once.
set -euo pipefail

cd "${1:?usage: doc_callers_test.sh SOURCE_DIR [--fix]}"
fix=0
[[ ${2:-} != --fix ]] || fix=1
docs=(${DOCS:-README.md docs/*.md man/node.8 examples/*/README.md})
mapfile -t sources < <(git -c "safe.directory=$PWD" ls-files '*.cpp' 2>/dev/null ||
  find . -name '*.cpp' -not -path './build*' | sed 's|^\./||')
failures=0 checked=0

# The source file whose last directory and name are $1, when there is one only.
source_of() {
  local match=() f
  for f in "${sources[@]}"; do [[ $f == "$1" || $f == */"$1" ]] && match+=("$f"); done
  ((${#match[@]} == 1)) && printf '%s\n' "${match[0]}"
}

while IFS= read -r hit; do
  # hit: DOC:LINE:TEXT
  doc=${hit%%:*} rest=${hit#*:}
  at=${rest%%:*} text=${rest#*:}
  while [[ $text =~ ([a-z_]+/[a-z_]+\.cpp):([0-9]+)(.*) ]]; do
    short=${BASH_REMATCH[1]} line=${BASH_REMATCH[2]} after=${BASH_REMATCH[3]}
    text=$after
    src=$(source_of "$short") || {
      echo "FAILED: $doc:$at: $short:$line: no single source file $short" >&2
      failures=$((failures + 1))
      continue
    }
    checked=$((checked + 1))
    call=$(sed -n "${line},$((line + 1))p" "$src")
    # The message: the element after the caller in a tab-separated example line.
    message=
    if [[ $after == $'\t'* ]]; then
      message=${after#$'\t'}
      message=${message%%$'\t'*}
    fi
    want=
    if grep -qE '(\.|->)(Debug|Info|Warn|Error|Fatal)\(' <<<"$(sed -n "${line}p" "$src")"; then
      # The call's message may stand on its next line.
      [[ -n $message ]] && grep -qF "\"$message\"" "$src" && ! grep -qF "\"$message\"" <<<"$call" ||
        continue
    fi
    if [[ -n $message ]] && grep -qF "\"$message\"" "$src"; then
      want=$(grep -nF "\"$message\"" "$src" | cut -d: -f1 | paste -sd' ')
    fi
    if ((fix)) && [[ $want =~ ^[0-9]+$ ]]; then
      sed -i "${at}s|$short:$line|$short:$want|" "$doc"
      echo "fixed: $doc:$at: $short:$line -> $short:$want"
      continue
    fi
    echo "FAILED: $doc:$at: $short:$line is no logging call${message:+ of \"$message\"}${want:+: it is at line $want of $src}" >&2
    failures=$((failures + 1))
  done
done < <(grep -nE '[a-z_]+/[a-z_]+\.cpp:[0-9]+' "${docs[@]}" /dev/null | sed 's/^\([^:]*\):\([0-9]*\):/\1:\2:/')

((checked > 0)) || { echo "FAILED: no caller element found in ${docs[*]}" >&2; exit 1; }
if ((failures > 0)); then
  echo "bash tests/doc_callers_test.sh . --fix rewrites those whose message the source has once" >&2
  exit 1
fi
echo "doc_callers: $checked caller elements match the sources"
