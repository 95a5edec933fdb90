#!/usr/bin/env bash
# A long conversation and a big one on the chat page (bench/long_conversation.mjs), on the given
# build's dev shell: bench/long-conversation.sh [build folder, default build-release] [turns] [bytes an answer]
set -euo pipefail
build=$(realpath "${1:-build-release}")
here=$(dirname "$(realpath "$0")")
shell="$build/tools/devshell/tolvar-devshell"
[ -x "$shell" ] || { echo "build $shell first" >&2; exit 1; }
export ASAN_OPTIONS=detect_leaks=0
# The harness reads the shell's path as it loads, before the bench script runs.
export TOLVAR_DEVSHELL="$shell"
exec node "$here/long_conversation.mjs" "$shell" "${2:-200}" "${3:-50000}" 2>/dev/null
