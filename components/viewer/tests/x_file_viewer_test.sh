#!/usr/bin/env bash
# The file viewer on a virtual X server, driven with real input: a screenshot of each layout
# (cycled with the Views button), then delete, rename (F2) and a new folder through keys and clicks,
# each checked on disk, and a refused rename that leaves the files as they were.
# Usage: x_file_viewer_test.sh <demo program> <output folder>
set -u
program="$1"
out="$2"
source "$(dirname "$0")/x_viewer_lib.sh"
x_viewer_require
mkdir -p "$out"
x_viewer_server "$(mktemp -d)"
mkdir -p "$work/home/Desktop" "$work/tree/sub" "$work/outside/keep"
echo a >"$work/tree/a.txt"
echo b >"$work/tree/b.txt"
echo keep >"$work/outside/keep/data"
ln -s "$work/outside" "$work/tree/sub/link"

# The namespace first: the desktop's folders in the tree, the drives of Computer in the list.
"$program" "computer:///" >"$work/log" 2>"$work/stderr" &
pid=$!
for _ in $(seq 1200); do
  xdotool search --onlyvisible --name '^File viewer$' >/dev/null 2>&1 && break
  sleep 0.05
done
sleep 1.5
command -v import >/dev/null && import -display "$display" -window root "$out/file-viewer-computer.png" 2>/dev/null
kill "$pid"
wait "$pid" 2>/dev/null

x_viewer_start "$work/tree"
# The viewer has listed the folder once its tree shows it (a loaded machine may take a while).
sleep 1.5
shot() { command -v import >/dev/null && import -display "$display" -window root "$out/$1" 2>/dev/null; }
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; sleep 0.6; }
keys() { for k in "$@"; do xdotool key "$k"; sleep 0.25; done; }

shot file-viewer-list.png
click 788 12  # Views: list -> details
shot file-viewer-details.png
click 788 12  # details -> icons
shot file-viewer-icons.png
click 788 12  # icons -> list
fail=0
# Delete b.txt: the list's rows are sub, a.txt, b.txt.
click 500 60
keys Home Down Down Delete
until_ok 30 test ! -e "$work/tree/b.txt" || { echo "FAIL: b.txt was not deleted"; fail=1; }
# Rename a.txt with F2.
keys Home Down F2 ctrl+a
xdotool type --delay 30 "renamed.txt"
keys Return
until_ok 30 test -e "$work/tree/renamed.txt" || { echo "FAIL: a.txt was not renamed"; fail=1; }
[ ! -e "$work/tree/a.txt" ] || { echo "FAIL: a.txt is still there"; fail=1; }
# A rename onto an existing name is refused and changes nothing.
keys Home Down F2 ctrl+a
xdotool type --delay 30 "sub"
keys Return
until_ok 30 grep -q "refused: An item with this name already exists." "$work/log" || { echo "FAIL: no refusal shown"; fail=1; }
[ -e "$work/tree/renamed.txt" ] && [ -d "$work/tree/sub" ] || { echo "FAIL: the refused rename changed files"; fail=1; }
# The New folder button makes "New Folder" and opens its name for typing. Its name sorts after
# "sub", so the first row stays "sub" whether or not the list has been sorted again yet.
click 740 12
xdotool type --delay 30 "zz-made"
keys Return
until_ok 30 test -d "$work/tree/zz-made" || { echo "FAIL: the new folder was not made and named"; fail=1; }
# Delete sub (holding a link to a folder outside): the link's target survives.
keys Home Delete
until_ok 30 test ! -e "$work/tree/sub" || { echo "FAIL: sub was not deleted"; fail=1; }
[ -e "$work/outside/keep/data" ] || { echo "FAIL: the link's target was touched"; fail=1; }
shot file-viewer-after.png
kill "$pid"
wait "$pid" 2>/dev/null
cat "$work/log"
[ "$fail" -eq 0 ] && echo "ok"
[ "$fail" -eq 0 ] || cat "$work/stderr"
exit "$fail"
