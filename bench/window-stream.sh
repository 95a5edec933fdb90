#!/usr/bin/env bash
# The chat page keeping up with a fast stream in the program's real window, on a virtual display
# (bench/window_stream.mjs): bench/window-stream.sh [build folder, default build-release] [bytes] [pieces a second] [first]
set -euo pipefail
build=$(realpath "${1:-build-release}")
here=$(dirname "$(realpath "$0")")
[ -x "$build/tolvar" ] || { echo "build $build/tolvar first" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is needed to type into the window" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../tests/gui/xvfb.sh" 1280x1024x24 "$0" "$build" "${2:-200000}" "${3:-100}" ${4:+"$4"}
fi
exec node "$here/window_stream.mjs" "$build/tolvar" "${2:-200000}" "${3:-100}" ${4:+"$4"}
