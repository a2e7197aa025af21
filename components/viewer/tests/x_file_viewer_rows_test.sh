#!/usr/bin/env bash
# The file viewer in the program's skin on a virtual X server, driven with real input:
#  - the tree and the list scroll through the skin's scroll bars (and show them disabled with the
#    viewer);
#  - a click lands on the folder aimed at in the tree and on the row aimed at in the list, while
#    folders are made above them between the aim and the click;
#  - a deep folder's long name is read to its end with the tree's scroll bar held down;
#  - renamed folders under a folder where another process makes and removes folders every 50 ms:
#    the selected label stays in sight, the path box shows the names on disk;
#  - an optical drive without a disc is a drive of Computer that opens empty.
# Screenshots of each step go to the output folder.
# Usage: x_file_viewer_rows_test.sh <demo program> <output folder>
set -u
program="$1"
out="$2"
source "$(dirname "$0")/x_viewer_lib.sh"
x_viewer_require
mkdir -p "$out"
rm -f "$out"/file-viewer-rows-*.png
x_viewer_server "$(mktemp -d -p /var/tmp 2>/dev/null || mktemp -d)"
churn=""
# The demo's state file lies outside the work folder: the viewer watches the folders on the way to
# the one it shows, and a file replaced there every 50 ms would keep it busy with changes.
sdir="$(mktemp -d)"
trap '[ -n "$churn" ] && kill "$churn" 2>/dev/null; [ -n "$pid" ] && kill "$pid" 2>/dev/null; kill "$xpid" 2>/dev/null; rm -rf "$work" "$sdir"' EXIT
base="$work/home"
busy="$base/busy"
mkdir -p "$base/Desktop"
mkdir -p "$busy"/m{10..49} "$busy"/m30/n{10..49}
deep="$base/deep"
for level in $(seq 3 10); do deep="$deep/folder at level $level"; done
deep="$deep/this is a long folder name at level 11 that goes on and on"
mkdir -p "$deep"

fail=0
problem() { echo "FAIL: $*"; fail=1; }
shot() { command -v import >/dev/null && import -display "$display" -window root "$out/$1" 2>/dev/null; }
# The demo keeps its last state line in a file of its own ("tick=N" at its end counts its looks).
# Every question below reads that one line with the shell's own means: no process is started. Each
# wait is for a state, bounded by a minute of the clock: the bound is reached only when the viewer
# never gets there, however slowly a loaded machine runs it.
sfile="$sdir/state"
# look: reads the last state into st.
look() { st=""; [ -r "$sfile" ] && read -r st <"$sfile" || :; }
# state: the last state, without the tick count.
state() { look; echo "${st% tick=*}"; }
# val <field>: sets v to the field's value in the state last read.
val() { v=""; [[ $st =~ (^|\ )$1=([^ ]*) ]] && v=${BASH_REMATCH[2]}; return 0; }
field() { look; val "$1"; echo "$v"; }
shown() {
  look
  if [ "$1" = path ]; then [[ $st == "state path=$2 label="* ]]; else val "$1"; [ "$v" = "$2" ]; fi
}
start() {
  local folder="${*: -1}"
  program_args=("$@")
  rm -f "$sfile"
  "$program" --state "$sfile" "$@" >"$work/log" 2>"$work/stderr" &
  pid=$!
  win=""
  for _ in $(seq 1200); do
    win=$(xdotool search --onlyvisible --name '^File viewer$' 2>/dev/null | head -1)
    [ -n "$win" ] && break
    nap 0.05
  done
  [ -n "$win" ] || { echo "FAIL: no viewer window"; cat "$work/stderr"; exit 1; }
  await 60 shown path "$folder" || { echo "FAIL: the viewer did not show $folder: $(state)"; exit 1; }
  # The keys below reach the window once it has the keyboard; a loaded machine gives it late.
  xdotool windowfocus --sync "$win" 2>/dev/null
  await 60 shown active 1 || { echo "FAIL: the viewer's window never had the keyboard: $(state)"; exit 1; }
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=""
}
# Positions in the window: x,y of a field holding "x,y[,...]".
fx() { look; val "$1"; echo "${v%%,*}"; }
fy() { look; val "$1"; v="${v#*,}"; echo "${v%%,*}"; }
fh() { look; val "$1"; echo "${v##*,}"; }
# settle: what the viewer shows has stayed the same through ten of the demo's looks (half a second
# on an idle machine, longer on a loaded one, which runs the demo slower), at most 60 seconds:
# the viewer has taken a change in.
settle() {
  local end=$(( ${EPOCHREALTIME//[.,]/} + 60000000 )) prev="" since=0 tick
  while (( ${EPOCHREALTIME//[.,]/} < end )); do
    look
    tick=${st##* tick=}
    [[ $tick =~ ^[0-9]+$ ]] || { nap 0.05; continue; }
    if [ "${st% tick=*}" != "$prev" ]; then
      prev=${st% tick=*}
      since=$tick
    elif (( tick - since >= 10 )); then
      return 0
    fi
    nap 0.05
  done
  return 1
}

# 1. The skinned scroll bars: forty folders in the tree and in the list (details) do not fit.
# vertical_bars: the tree's and the list's vertical bars are shown (bars= tree h, tree v, list h, list v).
vertical_bars() { [[ "$(field bars)" == ?1?1 ]]; }
# selected_in_sight: the selected folder's row lies wholly in the tree, above its horizontal bar.
selected_in_sight() { [ $(( $(fy label) + $(field row) / 2 )) -le "$(fy hbar)" ]; }
start --details "$busy/m30"
await 60 vertical_bars || problem "the tree's and the list's vertical bars are not shown: $(state)"
await 60 selected_in_sight || problem "the selected folder is hidden behind the bar: $(state)"
settle
shot file-viewer-rows-skinned-bars.png

# 2. The tree (the same start): the pointer on m29 (above the selected m30); ten folders are made
#    above both; the click selects m29.
row=$(field row)
x=$(( $(fx label) + 30 ))
y=$(( $(fy label) - row ))
xdotool mousemove --window "$win" "$x" "$y"
for i in $(seq 10 19); do mkdir "$busy/a$i"; done
await 60 shown siblings 50 || problem "the tree did not show the folders made: $(state)"
settle
shot file-viewer-rows-tree-aimed.png
xdotool click 1
await 60 shown path "$busy/m29" || problem "the click in the tree did not land on m29: $(state)"
stop
# The bars of the disabled viewer.
start --details --disabled "$busy/m30"
await 60 vertical_bars || problem "the disabled viewer shows no bars: $(state)"
settle
shot file-viewer-rows-skinned-bars-disabled.png
stop

# 3. The list (details) of the busy folder: the last row selected with End, the pointer on the row
#    above it; ten folders are made above; the click selects that row.
start --details "$busy"
settle
xdotool mousemove --window "$win" "$(( $(fx listrow) + 40 ))" "$(fy listrow)" click 1
# End once the click has given the list a selected row (and so the keyboard).
list_selected() { look; val listsel; [ -n "$v" ]; }
await 60 list_selected || problem "the click gave the list no selected row: $(state)"
xdotool key End
await 60 shown listsel m49 || problem "End did not select the last row: $(state)"
settle
xdotool mousemove --window "$win" "$(( $(fx listrow) + 40 ))" "$(( $(fy listrow) - $(fh listrow) ))"
for i in $(seq 10 19); do mkdir "$busy/b$i"; done
await 60 shown rows 60 || problem "the list did not show the folders made: $(state)"
settle
shot file-viewer-rows-list-aimed.png
xdotool click 1
await 60 shown listsel m48 || problem "the click in the list did not land on m48: $(state)"
stop

# 4. Depth 11: the tree's horizontal bar held down on its right arrow scrolls to the end of the long
#    name, which is then wholly in sight.
start "$deep"
await 60 shown hscroll 1 || problem "the tree has no horizontal bar at depth 11: $(state)"
settle
bar_x=$(( $(fx hbar) + $(field hbar | cut -d, -f3) - 6 ))
bar_y=$(( $(fy hbar) + $(fh hbar) / 2 ))
at_end() { local r; r=$(field hrange); [ "${r%..*}" = "${r#*..}" ]; }
xdotool mousemove --window "$win" "$bar_x" "$bar_y" mousedown 1
await 60 at_end || problem "holding the bar's arrow did not scroll to the end: $(state)"
xdotool mouseup 1
settle
t=$(field tree)
[ "$(field end)" -le "${t#*..}" ] || problem "the long name is cut at the tree's edge: $(state)"
shot file-viewer-rows-depth-11-end.png
stop

# 5. Renames under a busy folder (another process makes and removes folders beside them every
#    50 ms): the selected label stays in sight through the refreshes, the path box shows the name.
( i=0; while :; do mkdir "$busy/c$i" 2>/dev/null; rmdir "$busy/c$((i - 5))" 2>/dev/null; i=$((i + 1)); sleep 0.05; done ) &
churn=$!
start "$busy/m30"
in_sight() {
  local l t
  l=$(field label)
  t=$(field tree)
  [ "${l%,*}" -ge "${t%..*}" ] && [ "$(field end)" -le "${t#*..}" ] && [ "${l#*,}" -ge 0 ] && [ "${l#*,}" -le 500 ]
}
name=m30
for new in m30r m30rr; do
  xdotool mousemove --window "$win" "$(( $(fx label) + 30 ))" "$(fy label)" click 1
  xdotool key F2
  await 60 shown editing 1 || { problem "F2 opened no label: $(state)"; break; }
  xdotool key ctrl+a
  xdotool type --delay 30 "$new"
  xdotool key Return
  await 60 test -d "$busy/$new" || problem "the rename to $new did not reach the disk"
  await 60 shown path "$busy/$new" || problem "the viewer does not show $new: $(state)"
  await 60 shown combo "$new" || problem "the path box does not show $new: $(state)"
  # Through the refreshes of the next three seconds the label stays in sight.
  for _ in $(seq 15); do
    in_sight || { problem "the selected label went out of sight after renaming to $new: $(state)"; break; }
    nap 0.2
  done
  name=$new
done
kill "$churn"
wait "$churn" 2>/dev/null
churn=""
shot file-viewer-rows-renamed-busy.png
stop

# 6. An optical drive without a disc (from a stand-in of the system's block devices) is a drive of
#    Computer that opens empty.
drives="$work/drives"
mkdir -p "$drives/sys/class/block/sr0/device" "$drives/dev"
echo 11:0 >"$drives/sys/class/block/sr0/dev"
echo 5 >"$drives/sys/class/block/sr0/device/type"
start --drives "$drives" "$drives/dev/sr0"
await 60 shown rows 0 || problem "the drive without a disc lists something: $(state)"
state | grep -qF "combo=CD/DVD" || problem "the path box does not name the drive: $(state)"
settle
shot file-viewer-rows-empty-drive.png
stop
[ "$fail" -eq 0 ] && echo "ok"
[ "$fail" -eq 0 ] || { tail -5 "$work/log"; cat "$work/stderr"; }
exit "$fail"
