#!/usr/bin/env bash
# The program's start against a bare WebKitGTK window, on a virtual display
# (bench/window_start.mjs): bench/window-start.sh [build folder, default build-release] [runs]
# [reference program, run in the same turns: another build's tolvar]
set -euo pipefail
build=$(realpath "${1:-build-release}")
here=$(dirname "$(realpath "$0")")
[ -x "$build/tolvar" ] && [ -x "$build/bench/bare_window" ] || { echo "build $build/tolvar and $build/bench/bare_window first" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../tests/gui/xvfb.sh" 1280x1024x24 "$0" "$build" "${2:-7}" ${3:+"$(realpath "$3")"}
fi
exec node "$here/window_start.mjs" "$build/tolvar" "$build/bench/bare_window" "${2:-7}" ${3:+"$(realpath "$3")"}
