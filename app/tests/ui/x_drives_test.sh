#!/usr/bin/env bash
# The real program on a virtual X server with two file-backed pseudo-drives: the user picks the
# second drive in the target list with real clicks, then discs come and go in it (its media
# description changes, as when another disc is put in) and the target list shows each disc without
# any input. Screenshots of every step go to the output folder.
# Usage: x_drives_test.sh <program> <output folder> <build folder>
set -u
program="$1"
out="$2"
build="$3"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert compare
x_python
mkdir -p "$out"
rm -f "$out"/*.png
x_workdir
# The drives' addresses are shown in the lists before the disc's state: short names leave it room.
first="$(mktemp /tmp/kXXXX)"
second="$(mktemp /tmp/kXXXX)"
cleanup() {
  [ -n "${ppid:-}" ] && kill "$ppid" 2>/dev/null
  [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null
  rm -rf "$work"
  rm -f "$first" "$first.media" "$first.media.tmp" "$second" "$second.media" "$second.media.tmp"
}
trap cleanup EXIT
x_program_home
export KOA_WRITER_DRIVES="stdio:$first;stdio:$second"
mkdir -p "$HOME/Videos"
x_register_engine "$build"
# A disc is put in or taken out: the description is replaced whole, as a drive reports a new disc.
describe() {
  printf "$2" >"$1.media.tmp"
  mv "$1.media.tmp" "$1.media"
}
describe "$first" 'profile=0x10\nstate=full\n'  # a pressed DVD in the source drive
describe "$second" 'state=none\n'               # the target drive is empty

x_server

# The face of the target list (window-relative), where the selected drive and its disc are drawn.
face() { convert "$out/$1.png" -crop "520x18+$((wx + 40))+$((wy + 405))" +repage "$work/$2.png"; }
same() { [ "$(compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1)" = "0" ]; }
# Takes screenshots until the target list's face differs from the one named (5 s at most, or
# the tenths of a second given).
changed_from() {
  local name="$1" was="$2"
  for _ in $(seq "${3:-50}"); do
    sleep 0.1
    shot "$name"
    face "$name" "$name"
    same "$name" "$was" || return 0
  done
  return 1
}

"$program" >>"$work/program.log" 2>&1 &
ppid=$!
window=""
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^KOA Disc Twin' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$ppid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$window" ] || fail "no window titled 'KOA Disc Twin' appeared"
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X
wy=$Y
# The start timer lists both drives and selects the first in both lists.
sleep 1.5
shot 01-started
face 01-started started

# 1. The user picks the second drive in the target list: its (missing) disc is read at once.
click 264 414
sleep 0.7
shot 02-target-list
click 264 434
changed_from 03-empty-target-drive started || fail "picking the second drive changed nothing in the target list"
cp "$work/03-empty-target-drive.png" "$work/empty.png"

# 2. A blank DVD-R is put in: the list shows it, ready for burning.
describe "$second" 'profile=0x11\nstate=blank\n'
changed_from 04-blank-dvd-r empty || fail "the blank DVD-R put in was not shown"
# 3. It is swapped for a closed DVD-R: not writable.
describe "$second" 'profile=0x11\nstate=full\n'
changed_from 05-closed-dvd-r 04-blank-dvd-r || fail "the closed DVD-R put in was not shown"
same 05-closed-dvd-r empty && fail "a closed DVD-R looks like an empty drive"
# 4. The disc is taken out: the list shows the empty drive as before.
describe "$second" 'state=none\n'
changed_from 06-taken-out 05-closed-dvd-r || fail "taking the disc out was not shown"
same 06-taken-out empty || fail "the empty drive looks different from before"
# 5. A disc changing in the source drive, which the writer is not looking at, changes nothing.
describe "$first" 'state=none\n'
# (The writer looks at a description four times a second and reports a change 300 ms later.)
changed_from 07-source-changed 06-taken-out 15 && fail "a change in the other drive showed in the target list"
# 6. The focus came back to the target list after each wait for its disc: a key moves it to the
#    first drive.
xdotool key Up
changed_from 08-first-drive-by-key 07-source-changed || fail "the target list does not have the focus"

close_window "$window"
for _ in $(seq 600); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$ppid" 2>/dev/null && { kill -9 "$ppid"; fail "the program did not end after its window was closed"; }
wait "$ppid"
rc=$?
ppid=""
[ "$rc" -eq 0 ] || fail "exit code $rc"
echo "PASS"
