#!/usr/bin/env bash
# Opens the real window (under xvfb-run), checks that the page got the
# version over the bridge, that About reaches the page, that the screenshot
# is not blank, that the window stays up through two reloads of the page and
# at least 30 s (the JavaScript engines collect and drop their contexts then)
# without a sanitizer report, and that closing writes the shutdown lines and
# closes the log.
set -euo pipefail
tolvar=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/probe" ] && cat "$work/probe" >&2; exit 1; }

# Without a display the window cannot open: status 1 and a clear message.
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY TOLVAR_BASE_FOLDER="$work/nodisplay" "$tolvar" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "no display: status $rc, want 1"
grep -q '^Error: cannot open the window' "$work/err" || fail "no display: stderr was: $(cat "$work/err")"

export TOLVAR_BASE_FOLDER="$work/base" TOLVAR_WINDOW_PROBE="$work/probe"
started=$SECONDS
"$tolvar" >"$work/out" 2>&1 &
pid=$!

sanitizer_report() {
  grep -E -m 5 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$work/out"
}

wait_for() {  # pattern: waits until the probe file has a matching line
  local end=$((SECONDS + 180))  # only a hang takes this long
  while [ "$SECONDS" -lt "$end" ]; do
    grep -q "$1" "$work/probe" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$work/out")"
    sleep 0.1
  done
  fail "no probe line matching $1"
}

wait_for '^probe:about:'
grep -q '^probe:version:{"version":"[^"]*","buildDate":"[^"]*","os":"linux","arch":"[^"]*"} csp:enforced clipboard:string load:1$' "$work/probe" \
  || fail "the page did not get the version record and the clipboard, or inline scripts ran"
grep -qx 'probe:about:null' "$work/probe" || fail "About did not reach the page with null"

read -r _ x y w h < <(grep '^geometry ' "$work/probe")
import -window root "$work/shot.png"
colours=$(convert "$work/shot.png" -crop "${w}x${h}+${x}+${y}" +repage -format %k info:)
[ "$colours" -gt 2 ] || fail "the web view looks blank ($colours colours)"

# Two reloads, then the window must still be up 30 s after it started.
wait_for ' load:3$'
while [ $((SECONDS - started)) -lt 30 ]; do
  kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$work/out")"
  sleep 0.5
done
kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$work/out")"
if report=$(sanitizer_report); then fail "sanitizer report while the window was up: $report"; fi

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "closing the window: status $rc: $(cat "$work/out")"
if report=$(sanitizer_report); then fail "sanitizer report: $report"; fi

log="$work/base/logs/application.log"
[ -f "$log" ] || fail "no application log"
# The steps of the shut-down in order (the tool servers' own lines lie between).
grep -oE '\[SHUTDOWN\] (Application shutting down.*|App\.StopAllMCPServers.*|MCPCollection\.StopAllServers (called|completed)|MCP server cleanup.*|Exiting shutdown handler)$' \
  "$log" > "$work/shutdown"
diff -u - "$work/shutdown" <<'LINES' || fail "shutdown lines"
[SHUTDOWN] Application shutting down, starting MCP server cleanup...
[SHUTDOWN] App.StopAllMCPServers called
[SHUTDOWN] MCPCollection.StopAllServers called
[SHUTDOWN] MCPCollection.StopAllServers completed
[SHUTDOWN] App.StopAllMCPServers completed
[SHUTDOWN] MCP server cleanup completed
[SHUTDOWN] Exiting shutdown handler
LINES
grep -q '\[Window\] Refused navigation to tolvar://elsewhere/index.html$' "$log" || fail "leaving the page was not refused"
tail -n 1 "$log" | grep -q '\[SHUTDOWN\] Exiting shutdown handler$' || fail "lines were written after the log was closed"
echo "window smoke test passed"
