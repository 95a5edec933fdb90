#!/usr/bin/env bash
# Opens the real window (on a virtual display), checks that the page got the
# version over the bridge, that About reaches the page, that the screenshot
# is not blank, that the window stays up through two reloads of the page and
# at least 30 s (the JavaScript engines collect and drop their contexts then)
# without a sanitizer report, and that closing writes the shutdown lines and
# closes the log.
set -euo pipefail
tolvar=$1
. "$(dirname "$0")/lib.sh"
fail_context() { [ -f "$work/probe" ] && cat "$work/probe" >&2 || true; }

# Without a display the window cannot open: status 1 and a clear message.
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY TOLVAR_BASE_FOLDER="$work/nodisplay" "$tolvar" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "no display: status $rc, want 1"
grep -q '^Error: cannot open the window' "$work/err" || fail "no display: stderr was: $(cat "$work/err")"

export TOLVAR_BASE_FOLDER="$work/base" TOLVAR_WINDOW_PROBE="$work/probe"
started=$SECONDS
start_window

wait_for "$work/probe" '^probe:about:'
grep -q '^probe:version:{"version":"[^"]*","buildDate":"[^"]*","os":"linux","arch":"[^"]*"} csp:enforced clipboard:string load:1$' "$work/probe" \
  || fail "the page did not get the version record and the clipboard, or inline scripts ran"
grep -qx 'probe:about:null' "$work/probe" || fail "About did not reach the page with null"

read -r _ x y w h < <(grep '^geometry ' "$work/probe")
# The page is drawn in the web view; a reload of the probe's shows it blank for
# a moment, and a loaded machine may shoot the screen in just that moment.
view_drawn() {
  import -window root "$work/shot.png"
  [ "$(convert "$work/shot.png" -crop "${w}x${h}+${x}+${y}" +repage -format %k info:)" -gt 2 ]
}
until_true "the web view to show the page (it stays blank)" view_drawn

# Two reloads, then the window must still be up 30 s after it started.
wait_for "$work/probe" ' load:3$'
while [ $((SECONDS - started)) -lt 30 ]; do
  still_up
  sleep 0.5
done
still_up
if report=$(sanitizer_report); then fail "sanitizer report while the window was up: $report"; fi

close_window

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
