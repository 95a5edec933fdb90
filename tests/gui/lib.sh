# Sourced by the window scripts (bash, set -euo pipefail): a scratch folder
# `work` removed at exit, the program's process `pid` (killed at exit if it is
# still up), waits that give up only after the hang limit, and the close of the
# window. A script sets `tolvar` before starting the window, may define
# fail_context to print what helps with a failure, and on_cleanup for processes
# of its own.
work=$(mktemp -d)
pid=
# Limits only catch a hang: a loaded machine may take long.
hang_limit=180

on_cleanup() { :; }
fail_context() { :; }
cleanup() {
  on_cleanup
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  fail_context
  exit 1
}

# Fails when the program has ended (before it is started there is nothing to look at).
still_up() {
  [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$work/out")"
}

until_true() {  # what command...: waits until the command succeeds
  local what=$1 end=$((SECONDS + hang_limit))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "waited for $what"
    still_up
    sleep 0.1
  done
}

wait_for() {  # file pattern: waits until the file has a matching line
  local end=$((SECONDS + hang_limit))
  while [ "$SECONDS" -lt "$end" ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    still_up
    sleep 0.1
  done
  fail "no line matching $2 in $(basename "$1")"
}

# Starts the window with the given variables set, its output in $work/out.
start_window() {  # [NAME=value...]
  env "$@" "$tolvar" >"$work/out" 2>&1 &
  pid=$!
}

window=
found_window() { window=$(xdotool search --onlyvisible --name '^Tolvar$' 2>/dev/null | head -n1 || true); [ -n "$window" ]; }

# The screen, shot into `file` every half second, is the same twice running.
last=
screen_still() {  # file
  sleep 0.5
  import -window root "$1"
  local sum
  sum=$(md5sum <"$1")
  [ "$sum" = "$last" ] && return 0
  last=$sum
  return 1
}
settle() {  # what file: waits until the screen stops changing, the last shot in file
  last=
  until_true "$1" screen_still "$2"
}

sanitizer_report() {
  grep -E -m 5 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$work/out"
}

# Closes the window as the desktop does: it must end with status 0 and no sanitizer report.
close_window() {
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  [ "$rc" = 0 ] || fail "closing the window: status $rc: $(cat "$work/out")"
  local report
  if report=$(sanitizer_report); then fail "sanitizer report: $report"; fi
}
