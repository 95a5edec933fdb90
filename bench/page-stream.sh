#!/usr/bin/env bash
# The chat page keeping up with a fast stream (bench/page_stream.mjs), on the given build's
# dev shell: bench/page-stream.sh [build folder, default build-release] [bytes] [pieces a second] [first]
set -euo pipefail
build=$(realpath "${1:-build-release}")
here=$(dirname "$(realpath "$0")")
shell="$build/tools/devshell/tolvar-devshell"
[ -x "$shell" ] || { echo "build $shell first" >&2; exit 1; }
export ASAN_OPTIONS=detect_leaks=0
# The harness reads the shell's path as it loads, before the bench script runs.
export TOLVAR_DEVSHELL="$shell"
exec node "$here/page_stream.mjs" "$shell" "${2:-200000}" "${3:-100}" ${4:+"$4"} 2>/dev/null
