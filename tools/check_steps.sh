# Reporting for the check scripts, sourced after setting CHECK_NAME: a line per step,
# a failure with the log that shows why, and a command whose output is kept in a log
# shown only when it fails.
step() { printf '%s: %s\n' "$CHECK_NAME" "$*"; }
fail() {
  printf '%s: FAILED: %s\n' "$CHECK_NAME" "$1" >&2
  if [[ -n ${2:-} && -f $2 ]]; then sed 's/^/  | /' "$2" >&2; fi
  exit 1
}
quiet() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || fail "$*" "$log"
}
