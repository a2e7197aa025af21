#!/usr/bin/env bash
# The output size a copy is given is the size shown, on a virtual X server with real input events,
# with a pseudo-drive listed first among the targets (whose size limit, the source's size, must not
# stay behind once a folder is the target): a small DVD opened while the drive is the target is
# copied "Entire DVD" to a folder byte for byte; a larger DVD opened next is copied "Only Movie"
# (Ctrl+3) to the folder without a question about its quality, its movie byte for byte. On the way,
# Tab walks the window's controls with the drive as the target: each shows its focus. Screenshots in
# the output folder.
# Usage: x_output_size_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert lsdvd md5sum ffmpeg dvdauthor
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/target" "$work/temp"
# The small DVD: a disc without menus at a low rate, of a size a whole MB below which it rounds.
small="$work/small"
if ! KOA_FIXTURE_VIDEO_RATE=1200k bash "$fixture" ntsc "$small" >"$work/fixture.log" 2>&1; then
  check_input_failed "the DVD fixture could not be authored" "$work/fixture.log"
fi
large="$work/large"
x_author_dvd "$fixture" "$large"
x_register_engine "$build"
# A blank DVD-R in the pseudo-drive, listed first in both lists.
image="$work/disc.iso"
printf 'profile=0x11\nstate=blank\ncapacity=2298496\n' >"$image.media"
export KOA_WRITER_DRIVES="stdio:$image"
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$small/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath1 "$large/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$work/target/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin CopyType 0 dword
x_server

md5vobs() { (cd "$1/VIDEO_TS" && md5sum $2 | cut -d' ' -f1); }
# Starts the copy and waits up to a minute for the message that ends it, in "msg". The copy-job
# window shows only while the copy runs: a small copy on a fast build is over before a look for it.
copy_to_folder() {
  rm -rf "$work/target"/*
  click 664 585
  msg=$(x_wait_other 600)
  [ -n "$msg" ] || fail "no message after the click on \"Start copying !\" ($1)"
  x_await_still "$msg" || true
  shot "$2"
  xdotool key Return
  x_await_job_gone
}

x_start_program
x_await_focus "$window" "the main window"
# With the drive as the target the temporary folder's controls take the keyboard too: each shows
# its focus.
x_walk_focus focus-drive-target
# Both lists start at the pseudo-drive. The source: the small DVD, the first recent folder (the list
# opens with the drive at the list's place, each entry 20 pixels below the one before).
x_await_rest "$window" "the main window at its start"
click 300 47
sleep 0.5
shot 01-source-list
click 300 87
x_await_dvd_open
x_await_rest "$window" "the main window with the small DVD"
shot 02-small-dvd-drive-target
# The target: the folder, the entry two rows below the drive.
click 300 414
sleep 0.5
shot 03-target-list
click 300 454
x_await_rest "$window" "the main window with the folder target"
shot 04-folder-target

# 1. The whole small DVD: its size is far below the 4370 MB shown, so it is copied as it is.
copy_to_folder "the small DVD" 05-small-copied
[ "$(md5vobs "$work/target" 'VTS_01_1.VOB')" = "$(md5vobs "$small" 'VTS_01_1.VOB')" ] ||
  fail "the small DVD's title was not copied as it is: the copy was squeezed"

# 2. The larger DVD, the second recent folder, "Only Movie".
click 300 47
sleep 0.5
shot 06-source-list
click 300 67
x_await_dvd_open
x_await_focus "$window" "the main window"
# The mode list's face (it shows the mode in force) changes with Ctrl+3.
mode_face() { import -window root -crop "320x40+$((wx + 18))+$((wy + 64))" +repage rgb:- 2>/dev/null | md5sum; }
before=$(mode_face)
xdotool key ctrl+3
for _ in $(seq 100); do [ "$(mode_face)" != "$before" ] && break; sleep 0.1; done
[ "$(mode_face)" != "$before" ] || fail "Ctrl+3 did not choose the Only Movie mode"
shot 07-large-dvd-only-movie
copy_to_folder "the larger DVD" 08-large-copied
[ "$(md5vobs "$work/target" 'VTS_01_1.VOB')" = "$(md5vobs "$large" 'VTS_01_1.VOB')" ] ||
  fail "the larger DVD's movie was not copied as it is (a quality question or a squeeze)"
x_stop_program
echo "ok"
