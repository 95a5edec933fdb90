#!/usr/bin/env bash
# Opens the real window (on a virtual display) and one of its sidebar panels, and
# checks what the panel shows beside the tab area:
#   agents: a data folder with two agents; the panel opens by its keyboard
#           shortcut (the sidebar strip changes).
#   mcp:    the built-in filesystem server defined with an allowed folder; the
#           panel opens by its shortcut and shows the server's status dot in the
#           running colour.
# The screenshots are kept in $TOLVAR_GUI_SHOTS when that is set, for a
# person to look at.
set -euo pipefail
tolvar=$1
panel=${2:-agents}
. "$(dirname "$0")/lib.sh"

base="$work/base"
mkdir -p "$base"
printf 'setup_completed: true\n' >"$base/user-settings.yaml"
for a in "tea-poet-3NWiAkhD:Tea Poet:Writes short poems" "code-reviewer-3NWiAlMU:Code Reviewer:Reviews pull requests"; do
  IFS=: read -r id name description <<<"$a"
  mkdir -p "$base/agents/$id/files" "$base/agents/$id/context"
  printf '# {{name}}\n\n{{description}}\n\n' >"$base/agents/$id/prompt.md"
  cat >"$base/agents/$id/config.yaml" <<YAML
id: $id
name: $name
description: $description
variables: []
enable_all_mcp_tools: false
selected_mcp_tools: []
expose_as_mcp_tool: false
created_at: "2026-12-15T21:11:22.215488014Z"
updated_at: "2026-12-15T21:11:22.215488014Z"
YAML
done

if [ "$panel" = mcp ]; then
  mkdir -p "$base/mcp-servers" "$work/allowed"
  cat >"$base/mcp-servers/filesystem.yaml" <<YAML
name: Filesystem
command: "$(dirname "$tolvar")/mcp_servers/filesystem"
env:
    MCP_ALLOWED_DIRS: "$work/allowed"
description: Reads, lists, searches and writes files, only inside the folders allowed in its settings.
shortDescription: Files in the allowed folders
type: built-in
YAML
fi

# The passive probe says when the page's first bound call is answered, and nothing more.
start_window TOLVAR_BASE_FOLDER="$base" TOLVAR_WINDOW_PROBE="$work/probe" TOLVAR_WINDOW_PROBE_PASSIVE=1

until_true "a window named Tolvar" found_window
page_answered() { grep -q '^probe:version:' "$work/probe" 2>/dev/null; }
until_true "the page to call the back end" page_answered

# Then the page lays out; wait until it stops changing.
settle "the page to settle" "$work/before.png"
shot() { import -window root "$1"; }

read -r wx wy ww wh < <(xdotool getwindowgeometry --shell "$window" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
# The panel lies between the icon strip and the tabs: 60 to 280 pixels in.
crop="220x$((wh / 2))+$((wx + 60))+$((wy + 40))"
keep_shots() {
  if [ -n "${TOLVAR_GUI_SHOTS:-}" ]; then
    mkdir -p "$TOLVAR_GUI_SHOTS"
    cp "$work/before.png" "$TOLVAR_GUI_SHOTS/$panel-before.png"
    cp "$work/after.png" "$TOLVAR_GUI_SHOTS/$panel-after.png"
  fi
}

xdotool windowfocus --sync "$window" 2>/dev/null || true
if [ "$panel" = agents ]; then
  xdotool key --window "$window" ctrl+shift+a
  convert "$work/before.png" -crop "$crop" +repage "$work/before-panel.png"
  changed=0
  panel_open() {
    shot "$work/after.png"
    convert "$work/after.png" -crop "$crop" +repage "$work/after-panel.png"
    changed=$(compare -metric AE "$work/before-panel.png" "$work/after-panel.png" null: 2>&1 || true)
    changed=${changed%% *}
    [ "${changed%.*}" -gt 2000 ] 2>/dev/null
  }
  until_true "the agents panel to open" panel_open
  keep_shots
  result="agents panel: $changed pixels changed"
else
  # The server starts in the background: look again until its dot turns the
  # running colour (#28a745). Servers are listed by id, so the filesystem
  # server's row comes first, above the four in-process servers.
  xdotool key --window "$window" ctrl+shift+m
  running() {
    convert "$work/after.png" -crop "$1" +repage -fuzz 8% -fill black +opaque '#28a745' -fill white -opaque '#28a745' \
      -format '%[fx:round(mean*w*h)]' info:
  }
  first=0
  first_running() {
    shot "$work/after.png"
    first=$(running "30x30+$((wx + 55))+$((wy + 155))")
    [ "$first" -ge 30 ]
  }
  until_true "the filesystem server's dot to show running" first_running
  keep_shots
  all=$(running "30x$((wh / 2))+$((wx + 55))+$((wy + 140))")
  # One dot is about 44 such pixels; the in-process servers bring three.
  [ "$first" -ge 30 ] && [ "$all" -ge $((4 * 30)) ] ||
    fail "the filesystem server is not shown running ($first pixels in its row, $all in the column): $(tail -n 20 "$work/out")"
  result="tool-server panel: filesystem server shown running ($first pixels in its row, $all in all)"
fi

close_window
echo "$result"
