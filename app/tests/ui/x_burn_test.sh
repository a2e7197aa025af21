#!/usr/bin/env bash
# Burning to a file-backed pseudo-drive on a virtual X server, driven with real input events:
#  1. while the disc is written, the copy window's burn row and the title of its windows show the
#     share written, from 70 % (the squeeze's part) up, not a figure that stands still; the DVD,
#     which fits the disc, is written as it is (every file of the disc the same bytes as the
#     source's, whose size is a fraction of a MB above a whole MB);
#  2. after the burn the disc is ejected; the target's Eject button closes the tray again, opens
#     it to change the disc and closes it once more;
#  3. a burn cancelled as soon as it writes ends with the question about the temporary files, and
#     the blank disc's image stays as it was (empty).
# Each disc written is read back with lsdvd. Screenshots of every phase go to the output folder.
# Usage: x_burn_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert compare lsdvd isoinfo
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/temp"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
# The engine's input size, in KB rounded up: the DVD is a fraction of a MB above a whole MB, below
# the half that rounds up, so a limit rounded to whole MB would fall short of it.
input_kb=$(( ($(du -b --apparent-size -s "$dvd/VIDEO_TS" | cut -f1) + 1023) / 1024 ))
[ $((input_kb % 1024)) -gt 0 ] && [ $((input_kb % 1024)) -lt 512 ] ||
  fail "the fixture's $input_kb KB lie on or above the half MB: it would not show a size rounded short"
titles() { lsdvd "$1" 2>/dev/null | sed -n 's/^Title: \([0-9]*\), Length: \([0-9:.]*\).*/\1 \2/p'; }
want=$(titles "$dvd")
[ -n "$want" ] || fail "lsdvd does not read the fixture"
image="$work/disc.iso"
# A blank DVD-R written at 1 MB/s: the burn of the fixture takes several seconds.
blank_disc() {
  : >"$image"
  printf 'profile=0x11\nstate=blank\ncapacity=2298496\nrate=1000\n' >"$image.media"
}
blank_disc
export KOA_WRITER_DRIVES="stdio:$image"
log="$XDG_DATA_HOME/KOAHUB/KoaDiscTwin/logs/burncore_dw.log"

x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin DelTemp 1 dword
x_register_engine "$build"
x_server

lines() { grep -c "$1" "$log" 2>/dev/null || true; }
# Clicks the target's Eject button until the writer's log holds one more line $1 (the click may
# come before the window has taken in the last change of the disc).
eject_until() {
  local before
  before=$(lines "$1")
  for _ in $(seq 5); do
    click 610 415
    for _ in $(seq 40); do [ "$(lines "$1")" -gt "$before" ] && return 0; sleep 0.05; done
  done
  fail "the target's Eject button did not lead to '$1'"
}
start_job() {
  click 664 585
  job=""
  for _ in $(seq 100); do
    job=$(x_windows '^Copying process' | head -1)
    [ -n "$job" ] && break
    sleep 0.1
  done
  [ -n "$job" ] || fail "the copy-job window did not appear"
}
x_start_program
x_await_focus "$window" "the main window"
# The drive's disc has been read once the two lists stop changing.
previous=""
for _ in $(seq 50); do
  shot 00-start
  convert "$out/00-start.png" -crop "560x400+$((wx + 10))+$((wy + 30))" +repage "$work/lists.png"
  [ -n "$previous" ] && [ "$(compare -metric AE "$work/lists.png" "$work/lists-before.png" null: 2>&1)" = "0" ] && break
  cp "$work/lists.png" "$work/lists-before.png"
  previous=yes
  sleep 0.3
done
# The source list: the pseudo-drive (entry 1, selected at start) holds no readable DVD; the DVD
# folder is two rows below it, past the "Recent DVD Folders:" caption. The target is the drive.
click 300 47
sleep 0.3
click 300 87
x_await_dvd_open
shot 01-ready

# 1. The burn: the copy window's title is sampled as the disc is written.
start_job
seen=""
burn_shot=no
for _ in $(seq 1200); do
  t=$(xdotool getwindowname "$job" 2>/dev/null) || break
  p=$(printf '%s' "$t" | grep -o '[0-9]*% - ' | head -1 | tr -dc 0-9)
  if [ -n "$p" ] && [ "$p" -gt 70 ] && [ "$p" -lt 100 ]; then
    case " $seen " in *" $p "*) ;; *) seen="$seen $p" ;; esac
    if [ "$burn_shot" = no ]; then shot 02-burning; burn_shot=yes; fi
  fi
  [ -n "$(x_other_window)" ] && break
  sleep 0.05
done
msg=$(x_wait_other 600)
[ -n "$msg" ] || fail "no message after the burn"
shot 03-burned
echo "burn progress seen in the title:$seen"
[ "$(echo $seen | wc -w)" -ge 2 ] || fail "the title showed no progress of the burn (values above 70 %:$seen)"
xdotool key Return
x_await_job_gone
[ "$(titles "$image")" = "$want" ] || fail "the disc's titles differ: $(titles "$image")"
# Each file of the disc (its ISO 9660 name) holds the source file's bytes.
for f in "$dvd"/VIDEO_TS/*; do
  name=${f##*/}
  isoinfo -i "$image" -x "/VIDEO_TS/$name;1" >"$work/from-disc" 2>/dev/null
  cmp -s "$work/from-disc" "$f" ||
    fail "$name on the disc differs from the source's ($(stat -c %s "$work/from-disc") bytes, the source's $(stat -c %s "$f")): the DVD was squeezed"
done
echo "the disc holds the DVD as it is: $(ls "$dvd/VIDEO_TS" | wc -l) files, $(du -b --apparent-size -s "$dvd/VIDEO_TS" | cut -f1) bytes"

# 2. The job ejected the disc. Eject closes the tray again (the written disc is back), opens it,
#    and closes it on a new blank disc.
eject_until "Tray closed"
shot 04-tray-closed
eject_until "Tray opened"
blank_disc
eject_until "Tray closed"
shot 05-new-blank-disc

# 3. A burn cancelled as soon as it writes; "Yes" deletes the temporary files.
start_job
# The write is under way once the title shows more than the squeeze's 70 %.
burning=no
for _ in $(seq 1200); do
  p=$(xdotool getwindowname "$job" 2>/dev/null | grep -o '[0-9]*% - ' | head -1 | tr -dc 0-9)
  [ -n "$p" ] && [ "$p" -gt 70 ] && burning=yes && break
  sleep 0.05
done
[ "$burning" = yes ] || fail "the second burn did not start"
# The copy window's Cancel button: the window (304 x 248) is centred on the main window.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + (WIDTH - 304) / 2 + 217)) $((Y + (HEIGHT - 248) / 2 + 225)) click 1
question=$(x_wait_other 200)
[ -n "$question" ] || fail "no question about the temporary files after the cancelled burn"
shot 06-cancelled
xdotool key Return
x_await_job_gone
[ "$(stat -c %s "$image")" -eq 0 ] || fail "the cancelled burn left $(stat -c %s "$image") bytes in the image"
x_stop_program
echo "ok"
