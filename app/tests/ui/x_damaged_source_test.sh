#!/usr/bin/env bash
# A damaged DVD does not take the program down, on a virtual X server with real input events. The
# remembered source folder holds a DVD whose first menu language unit claims 1600 program chains
# (libdvdread's reading of it crashes): the program starts, shows its message with the reason (the
# file and the table, in the message as on its standard error: see 1-damaged-at-start.png), stays up
# when the message is closed, and ends normally when its window is closed. A DVD whose check takes
# a while (its disc probe waits 15 s) leaves the main window painting meanwhile, with a window that
# says the DVD is being checked, and then opens. Screenshots of each step go to the output folder.
# Usage: x_damaged_source_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert compare
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/target"
sound="$work/sound"
damaged="$work/damaged"
x_author_dvd "$fixture" "$sound"
cp -r "$sound" "$damaged"
printf '\x06\x40' | dd of="$damaged/VIDEO_TS/VIDEO_TS.IFO" bs=1 seek=$((0x1010)) conv=notrunc 2>/dev/null
cp "$damaged/VIDEO_TS/VIDEO_TS.IFO" "$damaged/VIDEO_TS/VIDEO_TS.BUP"

# The damaged DVD is the newest recent folder, the sound one below it.
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$damaged/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath1 "$sound/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$work/target/" sz
x_register_engine "$build"
x_server

# The first window of the program titled like $1 other than the main window, waited for up to $2
# tenths of a second.
message_window() {
  local w
  for _ in $(seq "$2"); do
    for w in $(xdotool search --onlyvisible --pid "$ppid" --name "$1" 2>/dev/null); do
      [ "$w" = "${window:-}" ] || { echo "$w"; return; }
    done
    sleep 0.1
  done
}

"$program" >>"$work/program.log" 2>&1 &
ppid=$!
x_log="$work/program.log"
# At start the damaged folder is opened: its message comes, the program lives on.
box=""
for _ in $(seq 600); do
  kill -0 "$ppid" 2>/dev/null || fail "the program ended at start on the damaged DVD"
  window=$(xdotool search --onlyvisible --pid "$ppid" --name '^KOA Disc Twin [0-9]' 2>/dev/null | head -1)
  [ -n "$window" ] && box=$(message_window '.' 1)
  [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || fail "no message about the damaged DVD appeared"
shot 1-damaged-at-start
grep -q "the DVD is damaged: VIDEO_TS.IFO: menu language unit 1's program chain table lies outside the file" \
  "$work/program.log" || fail "the reason is not on the program's standard error"
for _ in $(seq 300); do
  [ -z "$(message_window '.' 1)" ] && break
  xdotool key Return 2>/dev/null
  sleep 0.1
done
[ -z "$(message_window '.' 1)" ] || fail "the message stayed"
kill -0 "$ppid" 2>/dev/null || fail "the program ended after the message"
window=$(xdotool search --onlyvisible --pid "$ppid" --name '^KOA Disc Twin [0-9]' 2>/dev/null | head -1)
[ -n "$window" ] || fail "the main window is gone"
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X
wy=$Y
x_await_rest "$window" "the main window after the message"
shot 2-after-the-message
x_stop_program
echo "ok: the program stayed up on a DVD whose tables crash libdvdread and said why"

# 2. A DVD whose check takes long (a disc probe that hangs for a while, as on a damaged disc): the
#    main window keeps painting meanwhile, and the open-progress window says the DVD is checked;
#    then the DVD opens. The engine is registered from a folder of its own, beside a disc probe
#    that waits before it reads a DVD named "slow".
slow="$work/slow"
cp -r "$sound" "$slow"
mkdir -p "$work/lib"
cp "$build/lib/KoaCompactor3.so" "$work/lib/"
printf '#!/bin/sh\ncase "$1" in *slow*) sleep 15 ;; esac\nexec "%s/bin/koa-dvdprobe" "$@"\n' "$build" >"$work/lib/koa-dvdprobe"
chmod +x "$work/lib/koa-dvdprobe"
"$build/bin/koa-regsvr" "$work/lib/KoaCompactor3.so" >/dev/null || fail "cannot register the engine's copy"
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$slow/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath1 "$sound/" sz
started=$(date +%s)
x_start_program
checking=$(x_find_window '^Opening DVD movie' 100)
[ -n "$checking" ] || fail "no window says that the DVD is being checked"
shot 3-checking
samples=""
for _ in $(seq 5); do
  ms=$(x_repaint_ms "$window") || fail "the main window could not be uncovered"
  samples="$samples $ms"
  [ $(($(date +%s) - started)) -ge 12 ] && break
done
median=$(printf '%s\n' $samples | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "repaint of the uncovered main window while the DVD is checked (ms):$samples; median $median"
[ "$median" -le 500 ] || fail "the main window repainted after $median ms (median of$samples) while the DVD was checked"
x_await_dvd_open
[ $(($(date +%s) - started)) -ge 15 ] || fail "the DVD opened before its check ended"
[ -z "$(x_other_window)" ] || fail "a message came after the slow check"
# The lists are filled once they stop changing (the preview beside them plays the DVD's menu).
previous=""
for _ in $(seq 50); do
  shot 4-opened-after-the-check
  convert "$out/4-opened-after-the-check.png" -crop "330x220+$((wx + 10))+$((wy + 140))" +repage "$work/lists.png"
  [ -n "$previous" ] && [ "$(compare -metric AE "$work/lists.png" "$work/lists-before.png" null: 2>&1)" = "0" ] && break
  cp "$work/lists.png" "$work/lists-before.png"
  previous=yes
  sleep 0.3
done
x_stop_program
echo "ok: the window stayed alive while the DVD was checked, and the DVD opened"
