#!/usr/bin/env bash
# A long conversation in the program's real window, on a virtual display (bench/window_long.mjs):
# bench/window-long.sh [build folder, default build-release] [turns] [bytes an answer]
set -euo pipefail
build=$(realpath "${1:-build-release}")
here=$(dirname "$(realpath "$0")")
[ -x "$build/tolvar" ] || { echo "build $build/tolvar first" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is needed to type into the window" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../tests/gui/xvfb.sh" 1280x1024x24 "$0" "$build" "${2:-200}" "${3:-50000}"
fi
exec node "$here/window_long.mjs" "$build/tolvar" "${2:-200}" "${3:-50000}"
