#!/usr/bin/env bash
# Drops files from a real X drag source (a GTK program; the pointer moved by
# xdotool, on a virtual display) into the window: one with a space in its name into
# the chat box, which must attach it by its absolute path, and one beside the
# chat box, which must neither attach nor send the page to the file.
set -euo pipefail
tolvar=$1
drag_source=$2
. "$(dirname "$0")/lib.sh"
src=
on_cleanup() { [ -n "$src" ] && kill -KILL "$src" 2>/dev/null || true; }
fail_context() { cat "$work/probe" "$work/drag" >&2 2>/dev/null || true; }

mkdir -p "$work/base" "$work/files"
printf 'setup_completed: true\n' >"$work/base/user-settings.yaml"
file="$work/files/quarterly report.pdf"
printf '%%PDF-1.4\n%%%%EOF\n' >"$file"
other="$work/files/elsewhere.png"
convert -size 4x4 xc:red "$other"
start_window TOLVAR_BASE_FOLDER="$work/base" TOLVAR_WINDOW_PROBE="$work/probe"
# The probe reloads the page twice; drop into the last one, once its chat box is laid out.
wait_for "$work/probe" ' load:3$'
boxes_laid_out() { [ "$(grep -c '^probe:chat-input:' "$work/probe")" -ge 3 ]; }
until_true "the chat box of the third load" boxes_laid_out
read -r _ vx vy _ < <(grep '^geometry ' "$work/probe")
rect=$(grep '^probe:chat-input:' "$work/probe" | tail -n 1) || fail "no chat box"
read -r bx by bw bh <<<"${rect#probe:chat-input:}"

# Presses on the source, moves in steps (the drag starts past a threshold and
# each side must see motion) and lets go over x y.
drag_to() {  # file x y
  rm -f "$work/drag"
  "$drag_source" "$work/drag" "$1" &
  src=$!
  wait_for "$work/drag" '^ready '
  read -r _ sx sy < <(grep '^ready ' "$work/drag")
  xdotool mousemove "$sx" "$sy"
  sleep 0.3
  xdotool mousedown 1
  for i in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove $((sx + ($2 - sx) * i / 10)) $((sy + ($3 - sy) * i / 10))
    sleep 0.1
  done
  xdotool mousemove $(($2 + 1)) $(($3 + 1))
  sleep 0.5
  xdotool mouseup 1
  wait_for "$work/drag" '^end$'
  wait "$src" || true
  src=
}

# Beside the chat box (the column's empty space below it): nothing attached.
drag_to "$other" $((vx + bx + bw / 2)) $((vy + by + bh + 100))
# Into the chat box: attached by its absolute path, the drop overlay gone.
drag_to "$file" $((vx + bx + bw / 2)) $((vy + by + bh / 2))
wait_for "$work/probe" '^probe:attached:'
grep '^probe:attached:' "$work/probe" | grep -vxF "probe:attached:[\"$file\"]" && fail "wrong attachments"
wait_for "$work/probe" '^probe:drop-overlay:shown$'
overlay_gone() { [ "$(grep '^probe:drop-overlay:' "$work/probe" | tail -n 1)" = probe:drop-overlay:hidden ]; }
until_true "the drop overlay to go" overlay_gone
if grep '^probe:chat-error:' "$work/probe"; then fail "the chat box showed an error"; fi

# The page stayed: no fourth load, no navigation to a dropped file.
if grep -q ' load:4$' "$work/probe"; then fail "the page was loaded again"; fi
if grep -q 'navigation to file:' "$work/base/logs/application.log"; then fail "a drop navigated to the file"; fi
echo "window drop test passed"
