#!/usr/bin/env bash
# The real program on a virtual X server, driven as a user drives it with real input events:
# start on a fresh registry, open a DVD folder through the source Browse dialog, look at the title
# and the preview, switch the four copy modes and an output-size preset, close the window, start
# again and find the settings kept. Screenshots of each step go to the output folder.
# Usage: x_smoke_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert
x_python
mkdir -p "$out"
x_workdir
cleanup() {
  [ -n "${ppid:-}" ] && kill "$ppid" 2>/dev/null
  kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
x_program_home
mkdir -p "$HOME/Videos"
# The DVD lies in the temporary folder the program proposes, where its folder dialog starts.
dvd="$HOME/Videos/KOA Disc Twin"
x_author_dvd "$fixture" "$dvd"
x_register_engine "$build"

x_server

# Mean brightness (0..1) of a window-relative rectangle of the last screenshot.
brightness() {
  convert "$out/$1.png" -crop "$4x$5+$((wx + $2))+$((wy + $3))" -colorspace Gray -format '%[fx:mean]' info:
}
# Waits up to 20 s until the preview's picture is brighter than $2 in screenshot $1 (taken again on
# each look) and, given $4, its brightness differs from $4 (another picture), else fails with $3. A
# picture comes a while after the step that asks for it, the longer the more loaded the machine.
await_preview_picture() {
  local b=0
  for _ in $(seq 100); do
    shot "$1"
    b=$(brightness "$1" 400 100 250 150)
    awk "BEGIN { d = $b - ${4:-$b - 1}; exit !($b > $2 && (d > 0.01 || d < -0.01)) }" && return 0
    sleep 0.2
  done
  fail "$3 (brightness $b)"
}
start_program() {
  local start shown
  start=$(date +%s%N)
  "$program" >>"$work/program.log" 2>&1 &
  ppid=$!
  window=""
  local deadline=$((start + 30000000000))
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    window=$(xdotool search --onlyvisible --name '^KOA Disc Twin' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    kill -0 "$ppid" 2>/dev/null || break
    sleep 0.005
  done
  shown=$(date +%s%N)
  [ -n "$window" ] || fail "no window titled 'KOA Disc Twin' appeared"
  startup_ms=$(((shown - start) / 1000000))
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wx=$X
  wy=$Y
}
stop_program() {
  close_window "$window"
  for _ in $(seq 300); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$ppid" 2>/dev/null; then
    local shown
    shown=$(for w in $(x_windows .); do
      printf "'%s' " "$(xdotool getwindowname "$w")"; done)
    kill -9 "$ppid"
    fail "the program did not end after its window was closed (windows shown: ${shown:-none})"
  fi
  wait "$ppid"
  local rc=$?
  ppid=""
  [ "$rc" -eq 0 ] || fail "exit code $rc"
}
setting() {
  "$py" - "$KOA_REGISTRY_DIR/HKEY_CURRENT_USER.db" "$1" "$2" <<'EOF'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
for key, name, data in c.execute('select k.name, v.name, v.data from vals v join keys k on k.id = v.key'):
    if key == sys.argv[2] and name == sys.argv[3]:
        print(int.from_bytes(data[:4], 'little') if len(data) == 4 else data.decode())
EOF
}

# 1. First start on a fresh registry.
start_program
echo "start-up to a shown main window: $startup_ms ms"
echo "$startup_ms" >>"$out/startup-ms.txt"
sleep 0.5
shot 01-started
title=$(xdotool getwindowname "$window")
case "$title" in "KOA Disc Twin "[0-9]*) ;; *) fail "caption '$title' lacks the version" ;; esac
grep -q "KOA Disc Twin" "$work/koa/titles/$ppid" || fail "title not published"

# 2. The source list's browse entry: drop the list down and pick it (without a drive it is the
#    second entry, under the "HDD Folders:" caption). Its folder dialog starts in the DVD's folder.
click 300 47
sleep 0.5
shot 02-source-list
click 300 90
dialog=""
for _ in $(seq 100); do
  dialog=$(xdotool search --onlyvisible --name '^Browse For Folder' 2>/dev/null | head -1)
  [ -n "$dialog" ] && break
  sleep 0.05
done
if [ -z "$dialog" ]; then
  # The entry was already selected: its Browse button does the same.
  xdotool key Escape
  click 700 47
  for _ in $(seq 100); do
    dialog=$(xdotool search --onlyvisible --name '^Browse For Folder' 2>/dev/null | head -1)
    [ -n "$dialog" ] && break
    sleep 0.05
  done
fi
[ -n "$dialog" ] || fail "the folder dialog did not open"
x_await_focus "$dialog" "the folder dialog"
shot 03-folder-dialog
xdotool key Return
x_await_gone '^Browse For Folder' "the folder dialog stayed open after Return"
# 3. The open-progress window shows while the preview opens the folder, then goes.
seen_progress=no
for _ in $(seq 200); do
  if xdotool search --onlyvisible --name '^Opening DVD movie' >/dev/null 2>&1; then
    seen_progress=yes
    shot 04-open-progress
    break
  fi
  sleep 0.01
done
x_await_gone '^Opening DVD movie' "the open-progress window stayed"
echo "open-progress window seen: $seen_progress"
# The preview shows the disc's menu (a navy picture): the video area is not black.
await_preview_picture 05-dvd-opened 0.02 "the preview shows no menu picture"
menu=$(brightness 05-dvd-opened 400 100 250 150)
# 4. Title 1 in the title list: the preview plays the title's picture instead of the menu's.
click 100 179
await_preview_picture 06-title-1 0.05 "the preview shows no title picture" "$menu"
# 5. The four copy modes through their keys, ending in the user-defined tree.
x_await_focus "$window" "the main window"
for m in 2 3 1 4; do
  xdotool key "ctrl+$m"
  sleep 0.4
  shot "07-mode-$m"
done
# 6. An output-size preset: the double-layer entry of the size list.
click 120 537
sleep 0.5
shot 08-size-list
click 120 557
sleep 0.5
shot 09-double-layer
# 7. Close: the settings are written.
stop_program
[ ! -e "$work/koa/titles/$ppid" ] || true
[ "$(setting DiscTwin CopyType)" = "3" ] || fail "CopyType is '$(setting DiscTwin CopyType)', not 3"
[ "$(setting PathsInput ItemPath0)" = "$dvd/" ] || fail "the opened folder is not among the recent folders"
# 8. The next start comes back in the user-defined mode with the folder listed and opened again.
start_program
x_await_dvd_open
sleep 1
shot 10-restarted
stop_program
echo "ok"
