#!/usr/bin/env bash
# Runs a command on a virtual display of its own: xvfb.sh WIDTHxHEIGHTxDEPTH command [args...]
# The server picks a free display itself and tells its number when it is ready, so
# runs started at the same moment never race for one number (xvfb-run -a only looks
# for lock files, and two runs can pick the same display).
set -euo pipefail
screen=$1
shift
dir=$(mktemp -d -t tolvar-xvfb.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The server takes every cookie in its file whatever display the entry names; the
# clients look theirs up by the display's number, added once it is known.
export XAUTHORITY=$dir/auth
cookie=$(mcookie)
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
mkfifo "$dir/ready"
# -noreset: every short client (xdotool, import) would otherwise make the server
# start over as it leaves, and the window may connect in just that moment.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$XAUTHORITY" 3>"$dir/ready" >"$dir/log" 2>&1 &
pid=$!
number=
read -r number <"$dir/ready" || true
if [ -z "$number" ]; then
  echo "xvfb.sh: the virtual display did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
export DISPLAY=:$number
# Ready means listening; make sure a client gets through before the command runs.
answered=0
for _ in $(seq 1 300); do
  if xdotool getdisplaygeometry >/dev/null 2>&1; then answered=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$answered" = 0 ]; then
  echo "xvfb.sh: display $DISPLAY does not answer:" >&2
  cat "$dir/log" >&2
  exit 1
fi
set +e
"$@"
rc=$?
set -e
# A failure may come from the display: say what the server said and whether it is up.
if [ "$rc" != 0 ]; then
  if kill -0 "$pid" 2>/dev/null; then state="still running"; else state="gone"; fi
  echo "xvfb.sh: the command failed with status $rc on display $DISPLAY (server $state); the server's log:" >&2
  cat "$dir/log" >&2
fi
exit $rc
