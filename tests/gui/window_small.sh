#!/usr/bin/env bash
# Opens the real window at its smallest size (800x600, on a virtual display) with
# long model names and a sidebar panel open, in the light and the dark theme,
# and checks that the chat bar keeps its send button and its hint inside the
# window, the hint on one line, and that each drop-down shown has room for its
# chosen text and is drawn in the theme. The screenshots are kept in $TOLVAR_GUI_SHOTS
# when that is set, for a person to look at.
set -euo pipefail
tolvar=$1
. "$(dirname "$0")/lib.sh"
ollama=
on_cleanup() { [ -n "$ollama" ] && kill -KILL "$ollama" 2>/dev/null || true; }
fail_context() { tail -n 3 "$work/probe" >&2 2>/dev/null || true; }

# A model server on 127.0.0.1 that lists models with long names.
cat >"$work/ollama.py" <<'PY'
import http.server, json, sys
names = ["qwen2.5-coder:32b-instruct-q4_K_M", "deepseek-r1:70b-llama-distill-q8_0", "llama3.2:latest"]
class Tags(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"models": [{"name": n, "model": n, "modified_at": "2026-12-01T09:00:00Z", "size": 1}
                                      for n in names]}).encode()
        self.send_response(200 if self.path == "/api/tags" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Tags)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/ollama.py" >"$work/port" &
ollama=$!

port_known() { [ -s "$work/port" ]; }
until_true "the model server" port_known

base="$work/base"
mkdir -p "$base"
printf 'setup_completed: true\nollama:\n    enabled: true\n    base_url: http://127.0.0.1:%s\n' "$(cat "$work/port")" \
  >"$base/user-settings.yaml"
start_window TOLVAR_BASE_FOLDER="$base" TOLVAR_WINDOW_PROBE="$work/probe" TOLVAR_WINDOW_PROBE_PASSIVE=1

layout() { grep '^probe:layout:' "$work/probe" 2>/dev/null | tail -n 1; }
field() { layout | sed -nE "s/.*[ :]$1:([^ ]*).*/\1/p"; }
models_listed() { [ "$(field options)" = 3 ]; }
until_true "the models in the chat bar" models_listed
read -r _ vx vy _ < <(grep '^geometry ' "$work/probe")

until_true "a window named Tolvar" found_window
xdotool windowfocus --sync "$window" 2>/dev/null || true

# A key press or a click sent before the page listens may be lost: each is
# sent again while what it brings about has not come (the limit of each round
# is only for a press that went missing; the whole wait has the hang limit).
retry() {  # what action condition: does the action until the condition holds
  local what=$1 action=$2 condition=$3 end=$((SECONDS + hang_limit)) round
  until "$condition"; do
    [ "$SECONDS" -lt "$end" ] || fail "waited for $what"
    "$action"
    round=$((SECONDS + 20))
    until "$condition" || [ "$SECONDS" -ge "$round" ]; do
      still_up
      sleep 0.1
    done
  done
}

# Within the view: left top right bottom against the view's width and height.
inside() {  # name: the box of that field lies in the view
  local box view
  box=$(field "$1")
  view=$(field view)
  [ "$box" != - ] || return 1
  IFS=, read -r l t r b <<<"$box"
  IFS=, read -r w h <<<"$view"
  [ "$l" -ge 0 ] && [ "$t" -ge 0 ] && [ "$r" -le "$w" ] && [ "$b" -le "$h" ]
}
one_line() { IFS=, read -r _ t _ b <<<"$(field hint)"; [ $((b - t)) -le 24 ]; }
# Each shown drop-down's chosen text against the room in its box; where the
# toolkit draws the drop-down, its arrow takes some of that room.
unclipped() {
  local all one text room native
  all=$(field selects)
  [ "$all" != - ] || return 1
  for one in ${all//,/ }; do
    IFS=/ read -r text room native <<<"$one"
    [ -z "$native" ] || text=$((text + 24))
    [ "$text" -le "$room" ] || return 1
  done
}

panel_open() { [ "$(field panel)" = agents ]; }
panel_closed() { [ "$(field panel)" = - ]; }
toggle_panel() { xdotool key ctrl+shift+a; }  # the agents panel narrows the chat column
is_light() { [ "$(field dark)" = false ]; }
is_dark() { [ "$(field dark)" = true ]; }
click_theme() {
  IFS=, read -r l t r b <<<"$(field theme)"
  xdotool mousemove $((vx + (l + r) / 2)) $((vy + (t + b) / 2)) click 1
}

for theme in light dark; do
  # The theme with the panel closed: a click outside the panel would close
  # it some time after the theme has changed.
  if ! "is_$theme"; then
    retry "the agents panel to close" toggle_panel panel_closed
    retry "the $theme theme" click_theme "is_$theme"
  fi
  retry "the agents panel" toggle_panel panel_open
  until_true "the chat column to take the panel's room" eval '[ "$(field model | cut -d, -f1)" -gt 200 ]'
  # The page lays out after the panel opens: wait until the screen stops changing.
  settle "the $theme window to settle" "$work/shot.png"
  [ -n "${TOLVAR_GUI_SHOTS:-}" ] && mkdir -p "$TOLVAR_GUI_SHOTS" && cp "$work/shot.png" "$TOLVAR_GUI_SHOTS/small-$theme.png"
  is_"$theme" && panel_open || fail "$theme: the theme or the panel changed ($(layout))"
  inside send || fail "$theme: the send button lies outside the window ($(layout))"
  inside hint || fail "$theme: the hint lies outside the window ($(layout))"
  one_line || fail "$theme: the hint wraps ($(layout))"
  unclipped || fail "$theme: a drop-down's text is cut off ($(layout))"
  # The model drop-down is drawn in the theme: a dark face in the dark theme.
  IFS=, read -r l t r b <<<"$(field model)"
  face=$(convert "$work/shot.png" -crop "$((r - l - 4))x$((b - t - 4))+$((vx + l + 2))+$((vy + t + 2))" +repage \
    -colorspace gray -format '%[fx:round(100*mean)]' info:)
  if [ "$theme" = dark ]; then [ "$face" -le 40 ]; else [ "$face" -ge 60 ]; fi ||
    fail "$theme: the model drop-down's face is $face% bright ($(layout))"
done

close_window
echo "small window: the chat bar fits in the light and the dark theme ($(layout))"
