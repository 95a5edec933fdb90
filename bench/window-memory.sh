#!/usr/bin/env bash
# Memory of the window: the distinct physical pages of the program and its
# WebKit processes together (PSS where page frames cannot be read), against
# a bare GTK + WebKitGTK window; the two are started in turn, run by run.
# Each is read 3 s after it is ready and again once settled, 15 s after
# (the page's start-up garbage is collected some 8 to 12 s in; the bare
# window is flat from the first second): goal at most 1.15 times, settled.
# The program's probe is passive here (it reports the first answered bound
# call and does nothing else to the page). Also the time from start to that
# first answered call.
#   bench/window-memory.sh [build folder, default build-release] [runs, default 3]
set -euo pipefail
build=$(realpath "${1:-build-release}")
runs=${2:-3}
if [ -z "${DISPLAY:-}" ]; then
  exec "$(dirname "$(realpath "$0")")/../tests/gui/xvfb.sh" 1280x1024x24 "$0" "$build" "$runs"
fi
tolvar="$build/tolvar"
bare="$build/bench/bare_window"
pages="$build/bench/tree_pages"
[ -x "$tolvar" ] && [ -x "$bare" ] || { echo "build $tolvar and $bare first" >&2; exit 1; }
measure="distinct physical pages"
if ! [ -x "$pages" ] || ! "$pages" $$ >/dev/null 2>&1; then
  measure="PSS"
  pages=""
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0

# kB of a process and all its descendants, and how many processes.
tree_memory() {
  if [ -n "$pages" ]; then
    "$pages" "$1"
    return
  fi
  local pids=("$1") all=() p
  while ((${#pids[@]})); do
    p=${pids[0]}
    pids=("${pids[@]:1}")
    all+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  local sum=0 v
  for p in "${all[@]}"; do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum ${#all[@]}"
}

now_ms() { date +%s%3N; }

# run <marker file> <pattern> <command...>: start, wait for the pattern, let
# memory settle, measure, close. Prints "<settled kB> <processes> <ms to
# ready> <kB at 3 s>".
run() {
  local marker=$1 pattern=$2
  shift 2
  rm -f "$marker"
  local start pid ready
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    grep -q "$pattern" "$marker" 2>/dev/null && break
    sleep 0.01
  done
  ready=$(($(now_ms) - start))
  sleep 3
  local early settled
  early=$(tree_memory "$pid")
  sleep 12
  settled=$(tree_memory "$pid")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$settled $ready ${early%% *}"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/tolvar" >"$work/bare"
for i in $(seq "$runs"); do
  # Each run starts with the other side, so a slow phase of the machine
  # falls on both alike.
  if ((i % 2)); then
    TOLVAR_BASE_FOLDER="$work/base$i" TOLVAR_WINDOW_PROBE="$work/probe" TOLVAR_WINDOW_PROBE_PASSIVE=1 \
      run "$work/probe" '^probe:version:' "$tolvar" >>"$work/tolvar"
    run "$work/ready" '^ready' "$bare" "$work/ready" >>"$work/bare"
  else
    run "$work/ready" '^ready' "$bare" "$work/ready" >>"$work/bare"
    TOLVAR_BASE_FOLDER="$work/base$i" TOLVAR_WINDOW_PROBE="$work/probe" TOLVAR_WINDOW_PROBE_PASSIVE=1 \
      run "$work/probe" '^probe:version:' "$tolvar" >>"$work/tolvar"
  fi
done

minimum() { sort -n | head -1; }
t_min=$(awk '{print $1}' "$work/tolvar" | minimum)
b_min=$(awk '{print $1}' "$work/bare" | minimum)
t_pss=$(awk '{print $1}' "$work/tolvar" | median)
t_ms=$(awk '{print $3}' "$work/tolvar" | median)
t_procs=$(awk '{print $2}' "$work/tolvar" | median)
b_pss=$(awk '{print $1}' "$work/bare" | median)
b_ms=$(awk '{print $3}' "$work/bare" | median)
b_procs=$(awk '{print $2}' "$work/bare" | median)
t_early=$(awk '{print $4}' "$work/tolvar" | median)
b_early=$(awk '{print $4}' "$work/bare" | median)
ratio=$(awk -v a="$t_pss" -v b="$b_pss" 'BEGIN {printf "%.3f", a / b}')
min_ratio=$(awk -v a="$t_min" -v b="$b_min" 'BEGIN {printf "%.3f", a / b}')
early_ratio=$(awk -v a="$t_early" -v b="$b_early" 'BEGIN {printf "%.3f", a / b}')
echo "window memory ($measure of the process tree, $runs alternating runs)"
printf "  tolvar      median %7d kB, min %7d kB over %d processes; first bound call answered after %d ms\n" \
  "$t_pss" "$t_min" "$t_procs" "$t_ms"
printf "  bare window median %7d kB, min %7d kB over %d processes; page script ran after %d ms\n" \
  "$b_pss" "$b_min" "$b_procs" "$b_ms"
echo "  settled: ratio of medians ${ratio}x, of minimums ${min_ratio}x (goal <= 1.15x)"
printf "  3 s after ready: tolvar median %d kB, bare window %d kB, ratio %sx\n" "$t_early" "$b_early" "$early_ratio"
awk -v a="$t_pss" -v b="$b_pss" 'BEGIN {exit !(a <= 1.15 * b)}' || { echo "  over the goal"; exit 1; }
