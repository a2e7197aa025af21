#!/usr/bin/env bash
# The file viewer's folder tree on a virtual X server, driven with real input: a folder renamed
# with a slow second click and one with F2, each checked on disk; a folder made by another process
# beside the one whose name is being typed (the label stays open, the typed name is applied on
# Enter, the new folder shows afterwards); a double click that unfolds a folder and opens no label;
# and a folder at depth 11 whose label is in sight with the tree scrolled sideways. Screenshots of
# each step go to the output folder.
# Usage: x_file_viewer_tree_test.sh <demo program> <output folder>
set -u
program="$1"
out="$2"
source "$(dirname "$0")/x_viewer_lib.sh"
x_viewer_require
mkdir -p "$out"
rm -f "$out"/file-viewer-tree-*.png
# Away from /tmp: the tree watches every folder on the way to the one shown, and a busy /tmp (other
# programs' files coming and going) keeps the refresh waiting for a quiet moment.
x_viewer_server "$(mktemp -d -p /var/tmp 2>/dev/null || mktemp -d)"
# Under the home folder, a top node of the tree (the temporary folder may hold many folders).
base="$work/home"
mkdir -p "$base/Desktop" "$base/tree/alpha/inner" "$base/tree/beta"
deep="$base/deep"
for level in $(seq 3 11); do deep="$deep/folder at level $level"; done
mkdir -p "$deep"

fail=0
problem() { echo "FAIL: $*"; fail=1; }
shot() { command -v import >/dev/null && import -display "$display" -window root "$out/$1" 2>/dev/null; }
# The demo prints a state line whenever the tree changes; "state" is the last one.
state() { grep '^state ' "$work/log" | tail -1; }
field() { state | sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
# shown <field> <value>: the last state has this value (a path may hold spaces: it is matched whole).
shown() {
  if [ "$1" = path ]; then state | grep -qF "state path=$2 label="; else [ "$(field "$1")" = "$2" ]; fi
}
start() {
  x_viewer_start "$1"
  until_ok 30 shown path "$1" || { echo "FAIL: the tree did not show $1: $(state)"; exit 1; }
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=""
}
label_x() { local l; l=$(field label); echo $(( ${l%,*} + 30 )); }
label_y() { local l; l=$(field label); echo "${l#*,}"; }
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
type_name() { xdotool key ctrl+a; xdotool type --delay 30 "$1"; }

start "$base/tree/alpha"
# The tree takes the keys: a click on alpha, and Down at once (before that click on the selected
# folder could open its label) to beta, which brings beta into sight; Up goes back to alpha.
click "$(label_x)" "$(label_y)"
xdotool key Down
until_ok 10 shown path "$base/tree/beta" || problem "Down did not select beta: $(state)"
x=$(label_x)
y=$(label_y)
xdotool key Up
until_ok 10 shown path "$base/tree/alpha" || problem "Up did not select alpha: $(state)"
shown editing 0 || problem "a label opened: $(state)"
shot file-viewer-tree-start.png
# A slow second click: the first click selects beta, the second, after the double-click time,
# opens its name for typing.
click "$x" "$y"
until_ok 10 shown path "$base/tree/beta" || problem "a click did not select beta: $(state)"
sleep 0.8  # slower than a double click
click "$x" "$y"
if until_ok 10 shown editing 1; then
  shot file-viewer-tree-click-opened.png
  type_name "beta renamed"
  xdotool key Return
  until_ok 10 test -d "$base/tree/beta renamed" || problem "the second click's rename did not reach the disk"
  [ ! -e "$base/tree/beta" ] || problem "beta is still there"
else
  problem "a slow second click opened no label: $(state)"
fi

# F2 on alpha; while its name is typed, another process makes a folder beside it.
xdotool key Up
until_ok 10 shown path "$base/tree/alpha" || problem "Up did not select alpha: $(state)"
xdotool key F2
if until_ok 10 shown editing 1; then
  type_name "alpha renamed"
  mkdir "$base/tree/made beside"
  until_ok 15 shown held 1 || problem "the change beside the label was not held: $(state)"
  shown editing 1 || problem "the label closed under the change beside it: $(state)"
  shot file-viewer-tree-held.png
  xdotool key Return
  until_ok 10 test -d "$base/tree/alpha renamed/inner" ||
    problem "the typed name was not applied: $(ls "$base/tree")"
  until_ok 10 shown siblings 3 || problem "the folder made beside did not show: $(state)"
  shown held 0 || problem "changes are still held: $(state)"
  xdotool key Down Down
  until_ok 10 shown path "$base/tree/made beside" || problem "the folder made beside is not below: $(state)"
  shot file-viewer-tree-after-held.png
  xdotool key Up Up
else
  problem "F2 opened no label: $(state)"
fi

# A double click on the selected folder unfolds it and opens no label.
until_ok 10 shown path "$base/tree/alpha renamed" || problem "the renamed folder is not selected: $(state)"
xdotool mousemove --window "$win" "$(label_x)" "$(label_y)" click --repeat 2 --delay 80 1
until_ok 10 shown expanded 1 || problem "a double click did not unfold the folder: $(state)"
sleep 1  # past the double-click time, when a click's label would have opened
shown editing 0 || problem "a double click opened the label: $(state)"
shot file-viewer-tree-double-click.png
stop

# Depth 11: the selected folder's label is in sight, the tree scrolled sideways.
start "$deep"
until_ok 10 shown hscroll 1 || problem "the tree has no horizontal scroll bar at depth 11: $(state)"
# in_sight: the selected folder's picture and name lie wholly inside the tree.
in_sight() {
  local l t
  l=$(field label)
  t=$(field tree)
  [ "${l%,*}" -ge "${t%..*}" ] && [ "$(field end)" -le "${t#*..}" ]
}
until_ok 10 in_sight || problem "the selected label is out of sight: $(state)"
shot file-viewer-tree-depth-11.png
# Up to the top with the keys: the label stays in sight on the way. The click gives the tree the
# keys; Up at once moves on before that click on the selected folder could open its label.
click "$(label_x)" "$(label_y)"
for level in $(seq 10 -1 3); do
  xdotool key Up
  until_ok 10 shown path "$base/deep$(printf '/folder at level %s' $(seq 3 "$level"))" ||
    problem "Up did not reach level $level: $(state)"
  in_sight || problem "level $level is out of sight: $(state)"
done
shown editing 0 || problem "a label opened on the way up: $(state)"
shot file-viewer-tree-depth-up.png
stop
[ "$fail" -eq 0 ] && echo "ok"
[ "$fail" -eq 0 ] || { tail -5 "$work/log"; cat "$work/stderr"; }
exit "$fail"
