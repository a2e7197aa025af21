#!/usr/bin/env bash
# What the source list shows is what is open and what is copied, on a virtual X server with real
# input events. Two DVDs differ in their titles (a PAL disc with menus, an NTSC disc without):
#  1. with B newest among the recent folders and A below it, A is picked, then "Open DVD from
#     folder..." and its dialog cancelled: the list goes back to B, B is open, and the copy made
#     next holds B's titles;
#  2. with a drive that holds no disc listed first, A is opened and then the drive picked: the
#     titles, the input size and the preview are cleared as at a start on the empty drive, and a
#     copy is refused for want of a DVD.
# Screenshots of each step go to the output folder.
# Usage: x_source_list_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert compare lsdvd
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/target"
a="$work/dvd-a"
b="$work/dvd-b"
x_author_dvd "$fixture" "$a"
if ! bash "$fixture" ntsc "$b" >"$work/fixture-b.log" 2>&1; then
  check_input_failed "the second DVD could not be authored" "$work/fixture-b.log"
fi
titles() { lsdvd "$1" 2>/dev/null | sed -n 's/^Title: \([0-9]*\), Length: \([0-9:.]*\).*/\1 \2/p'; }
[ "$(titles "$a")" != "$(titles "$b")" ] || fail "the two DVDs do not differ in their titles"

x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$b/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath1 "$a/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$work/target/" sz
x_register_engine "$build"
x_server

start_program() {
  x_start_program
  x_await_focus "$window" "the main window"
  x_await_dvd_open
}
# The source list dropped down shows the selected entry at the list's place: entry k rows below it
# (above it for a negative k) is at 47 + 20 k.
pick_source() {
  click 300 47
  sleep 0.3
  click 300 $((47 + 20 * $1))
}
# Screenshot $1 once the titles, languages and input size (window-relative 15,124 325x230) have
# stopped changing, the mouse pointer moved off them; their crop and the preview's (345,80 400x279)
# kept beside it.
snap() {
  xdotool mousemove $((wx + 700)) $((wy + 600))
  local previous=""
  for _ in $(seq 50); do
    shot "$1"
    convert "$out/$1.png" -crop "325x230+$((wx + 15))+$((wy + 124))" +repage "$work/$1-lists.png"
    [ -n "$previous" ] && same_picture "$previous" "$work/$1-lists.png" && break
    cp "$work/$1-lists.png" "$work/$1-lists-before.png"
    previous="$work/$1-lists-before.png"
    sleep 0.2
  done
  convert "$out/$1.png" -crop "400x279+$((wx + 345))+$((wy + 80))" +repage "$work/$1-preview.png"
}
same_picture() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = "0" ]; }

# 1. No drive: entry 1 is B, opened at start. A is picked (one row below), then the browse entry
#    (two rows below A, past the "HDD Folders:" caption), and the folder dialog cancelled.
start_program
snap 01-b-at-start
pick_source 1
x_await_dvd_open
snap 02-a-picked
same_picture "$work/01-b-at-start-lists.png" "$work/02-a-picked-lists.png" && fail "picking A did not change the titles"
pick_source 2
dialog=""
for _ in $(seq 100); do
  dialog=$(xdotool search --onlyvisible --name '^Browse For Folder' 2>/dev/null | head -1)
  [ -n "$dialog" ] && break
  sleep 0.05
done
[ -n "$dialog" ] || fail "the folder dialog did not open"
x_await_focus "$dialog" "the folder dialog"
shot 03-folder-dialog
xdotool key Escape
x_await_gone '^Browse For Folder' "the folder dialog stayed open after Escape"
x_await_dvd_open
snap 04-cancelled
same_picture "$work/01-b-at-start-lists.png" "$work/04-cancelled-lists.png" ||
  fail "after the cancel the titles are not B's (see 01-b-at-start and 04-cancelled)"
# The copy holds what the list shows.
click 664 585
msg=$(x_wait_other 600)
[ -n "$msg" ] || fail "no message after the copy"
shot 05-copied
xdotool key Return
[ "$(titles "$work/target")" = "$(titles "$b")" ] || fail "the copy holds $(titles "$work/target"), not B's titles"
x_stop_program
echo "cancelled browse: B shown, B open, B copied"

# 2. A drive with no disc is listed first (entry 1, selected at start): the views as they are
#    with nothing open. A (three rows below) is opened, then the drive (three rows above) picked.
empty="$work/empty.iso"
printf 'profile=0x11\nstate=none\n' >"$empty.media"
export KOA_WRITER_DRIVES="stdio:$empty"
rm -rf "$work/target"/*
start_program
snap 06-empty-drive-at-start
pick_source 3
x_await_dvd_open
snap 07-a-opened
same_picture "$work/06-empty-drive-at-start-lists.png" "$work/07-a-opened-lists.png" && fail "opening A did not fill the titles"
pick_source -3
# The pick is handled once A's lists are gone (a loaded machine can hold them still on the screen
# for longer than snap's pause); they are looked at for up to 30 s, then as they stay.
for _ in $(seq 150); do
  shot 08-empty-drive-picked
  convert "$out/08-empty-drive-picked.png" -crop "325x230+$((wx + 15))+$((wy + 124))" +repage "$work/08-now-lists.png"
  same_picture "$work/07-a-opened-lists.png" "$work/08-now-lists.png" || break
  sleep 0.2
done
snap 08-empty-drive-picked
same_picture "$work/06-empty-drive-at-start-lists.png" "$work/08-empty-drive-picked-lists.png" ||
  fail "the titles, languages or input size of A stayed under the empty drive (see 08-empty-drive-picked)"
same_picture "$work/06-empty-drive-at-start-preview.png" "$work/08-empty-drive-picked-preview.png" ||
  fail "the preview of A stayed under the empty drive (see 08-empty-drive-picked)"
click 664 585
msg=$(x_wait_other 100)
[ -n "$msg" ] || fail "a copy from the empty drive was not refused"
shot 09-no-dvd-to-copy
xdotool key Return
[ -z "$(find "$work/target" -mindepth 1 -print -quit)" ] || fail "something was copied from the empty drive"
x_stop_program
echo "empty drive: views cleared, copy refused"
echo "ok"
