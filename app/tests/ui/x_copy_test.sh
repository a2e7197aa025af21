#!/usr/bin/env bash
# The real program copying a DVD on a virtual X server, driven with real input events: a DVD
# folder with menus and three audio languages is copied at 60% of its size to a folder and to a
# blank DVD-R in a file-backed pseudo-drive, and a copy is cancelled in the squeeze phase and in the
# burn phase. Each result is read back (koa-dvdcheck, lsdvd); the source stays untouched and nothing
# partial is left behind. Screenshots of every phase go to the output folder.
# Usage: x_copy_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert lsdvd md5sum ffmpeg mplex dvdauthor
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/target" "$work/temp"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
x_register_engine "$build"
# A plainer DVD of 20 s and 20 MB, long enough to squeeze that Cancel comes while it runs.
long="$work/long"
mkdir -p "$work/long-src"
if ! { ffmpeg -v error -f lavfi -i "testsrc2=size=720x576:rate=25,noise=alls=12:allf=t+u" -t 20 -c:v mpeg2video \
         -b:v 8M -maxrate 9.2M -bufsize 1835k -g 12 -bf 2 -aspect 16:9 -f mpeg2video "$work/long-src/v.m2v" &&
       ffmpeg -v error -f lavfi -i sine=f=440:sample_rate=48000 -t 20 -c:a ac3 -b:a 192k "$work/long-src/a.ac3" &&
       { mplex -v 0 -f 8 -o "$work/long-src/p.mpg" "$work/long-src/v.m2v" "$work/long-src/a.ac3" || [ -s "$work/long-src/p.mpg" ]; } &&
       echo "<dvdauthor dest=\"$long\"><vmgm/><titleset><titles><video format=\"pal\" aspect=\"16:9\"/><audio lang=\"en\"/><pgc><vob file=\"$work/long-src/p.mpg\"/></pgc></titles></titleset></dvdauthor>" >"$work/long-src/d.xml" &&
       VIDEO_FORMAT=PAL dvdauthor -x "$work/long-src/d.xml"; } >"$work/long.log" 2>&1; then
  check_input_failed "the longer DVD could not be authored" "$work/long.log"
fi
rm -rf "$work/long-src"
# The blank DVD-R in the pseudo-drive, written at a rate that leaves time to cancel.
image="$work/disc.iso"
printf 'profile=0x11\nstate=blank\ncapacity=2298496\nrate=1500\n' >"$image.media"
export KOA_WRITER_DRIVES="stdio:$image"

# The settings a user who copied before would have: the DVD and the target among the recent
# folders, the temporary folder, the "Entire DVD" mode.
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath1 "$long/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$work/target/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin CopyType 0 dword
x_write_setting Software/KOAHUB/DiscTwin DelTemp 1 dword

x_server

md5tree() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum); }
files_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
# lsdvd's titles, lengths and audio languages of a DVD (folder or image).
titles() { lsdvd -a "$1" 2>/dev/null | sed -n 's/^Title: \([0-9]*\), Length: \([0-9:.]*\).*/\1 \2/p; s/.*Audio: [0-9]*, Language: \([a-z]*\) .*/  \1/p'; }
# The copy-job window's Cancel button: the window (304 x 248) is centred on the main window.
cancel_job() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + (WIDTH - 304) / 2 + 217)) $((Y + (HEIGHT - 248) / 2 + 225)) click 1
}
start_copy() { click 664 585; }
# The bytes the burn has written so far: the writer fills a file of its own beside the image
# ("IMAGE.tmp.PID") and renames it over the image once the disc is whole.
burn_written() {
  local f n most=0
  for f in "$image" "$image".tmp.*; do
    n=$(stat -c %s "$f" 2>/dev/null || echo 0)
    [ "$n" -gt "$most" ] && most=$n
  done
  echo "$most"
}
# Starts the copy and waits for the copy-job window, for a step that acts in it while the job runs;
# $1 says what the copy goes to, for the failure. A step that waits for the copy's end waits for
# its message: the window shows only while the job runs, which a small job can end before a look.
start_job() {
  start_copy
  job=$(x_find_window '^Copying process' 100)
  [ -n "$job" ] || fail "the copy-job window did not appear$1"
}
# Waits up to $1 tenths of a second for a message box: a window of the program that is neither the
# main window nor the copy-job window.
wait_message() {
  local w
  for _ in $(seq "$1"); do
    for w in $(x_windows '.'); do
      [ "$w" = "$window" ] && continue
      case "$(xdotool getwindowname "$w" 2>/dev/null)" in "Copying process"*) continue ;; esac
      echo "$w"
      return
    done
    sleep 0.1
  done
}

source_md5=$(md5tree "$dvd")
long_md5=$(md5tree "$long")
want=$(titles "$dvd")
[ -n "$want" ] || fail "lsdvd does not read the fixture"

start_program() {
  x_start_program
  # The start reopens the last source.
  x_await_dvd_open
}
start_program
shot 01-started
# The source: the longer DVD, the second of the recent folders (the pseudo-drive is listed above
# them).
click 300 47
sleep 0.5
shot 02-source-list
click 300 106
x_await_dvd_open
sleep 0.5
shot 03-long-dvd-opened
# A custom size: "Custom..." in the size list, then the size in MB.
click 120 537
sleep 0.4
click 120 577
sleep 0.4
set_size() {
  click 304 536
  xdotool key ctrl+a
  xdotool type "$1"
}
set_size 12
# The target: the folder among the recent folders.
click 300 414
sleep 0.5
shot 04-target-list
click 300 454
sleep 0.5
shot 05-folder-target

# 1. Cancel while squeezing: the job ends without a message, nothing of it is left.
start_job ""
cancel_job
shot 06-squeeze-cancel
for _ in $(seq 100); do xdotool search --onlyvisible --name '^Copying process' >/dev/null 2>&1 || break; sleep 0.1; done
xdotool search --onlyvisible --name '^Copying process' >/dev/null 2>&1 && fail "the copy-job window stayed after Cancel"
sleep 1.5
shot 07-after-squeeze-cancel
[ -z "$(wait_message 1)" ] || fail "a message followed the cancelled copy"
[ -z "$(find "$work/target" -mindepth 1 -print -quit)" ] || fail "the cancelled copy left files in the target: $(ls -R "$work/target")"
[ "$(md5tree "$long")" = "$long_md5" ] || fail "the cancelled copy changed its source"

# The DVD with menus, the first of the recent folders: the list opens with the selected entry at
# the list's place, the entry above it one row higher.
click 300 47
sleep 0.5
click 300 27
x_await_dvd_open
sleep 0.5
# 60% of the 6 MB DVD, to the next whole MB.
set_size 4
shot 08-dvd-opened

# 2. The copy to the folder.
start_copy
for n in 1 2 3; do shot "09-squeeze-$n"; sleep 0.2; done
msg=$(wait_message 300)
[ -n "$msg" ] || fail "no message after the copy to the folder"
shot 10-folder-copy-done
xdotool key Return
"$build/bin/koa-dvdcheck" "$work/target" >/dev/null || fail "koa-dvdcheck refuses the copy"
[ "$(titles "$work/target")" = "$want" ] || fail "the copy's titles differ: $(titles "$work/target")"
bytes=$(files_bytes "$work/target")
[ "$bytes" -le $((4 * 1024 * 1024)) ] || fail "the copy has $bytes bytes, more than the 4 MB asked"
echo "folder copy: $bytes bytes of $(files_bytes "$dvd")"

# 3. The target becomes the pseudo-drive, two rows above the folder in its list: the burn to the
#    blank DVD-R.
x_await_job_gone
click 300 414
sleep 0.5
click 300 374
sleep 1
shot 11-disc-target
start_copy
burn_shot=no
for _ in $(seq 300); do
  if [ "$(burn_written)" -gt 0 ]; then
    shot 12-burning
    burn_shot=yes
    break
  fi
  sleep 0.05
done
msg=$(wait_message 600)
[ -n "$msg" ] || fail "no message after the burn"
shot 13-burn-done
xdotool key Return
[ "$(titles "$image")" = "$want" ] || fail "the disc's titles differ: $(titles "$image")"
log="$XDG_DATA_HOME/KOAHUB/KoaDiscTwin/logs/burncore_dw.log"
grep -q "Write finished" "$log" 2>/dev/null || fail "the writer's log does not hold the run"
[ ! -e "$work/temp/VIDEO_TS" ] || fail "the temporary VIDEO_TS stayed after the burn"
echo "disc image: $(stat -c %s "$image") bytes; burn screenshot: $burn_shot"
x_await_job_gone

# 4. The job ejected the written disc. A new blank DVD-R goes into the drive and the program starts
#    again (the drive, its disc and the DVD as it lists them at start); as soon as the burn writes,
#    Cancel, then "Yes" to delete the temporary files.
x_stop_program
: >"$image"
# Written slowly (a 4 MB copy takes about 14 s): at 1500 the burn was over before a loaded machine
# handled the Cancel click.
printf 'profile=0x11\nstate=blank\ncapacity=2298496\nrate=300\n' >"$image.media"
start_program
click 300 47
sleep 0.5
click 300 86
x_await_dvd_open
sleep 0.5
click 120 537
sleep 0.4
click 120 577
sleep 0.4
set_size 4
shot 14-restarted
start_job " for the disc"
for _ in $(seq 300); do [ "$(burn_written)" -gt 0 ] && break; sleep 0.05; done
[ "$(burn_written)" -gt 0 ] || fail "the burn did not start"
shot 15-burning
cancel_job
sleep 0.3
shot 16-canceling
question=$(wait_message 100)
[ -n "$question" ] || fail "no question about the temporary files after the cancelled burn"
shot 17-delete-question
xdotool key Return
x_await_job_gone
sleep 1.5
shot 18-after-burn-cancel
[ -z "$(wait_message 1)" ] || fail "a message followed the cancelled burn"
[ "$(stat -c %s "$image")" -eq 0 ] || fail "the cancelled burn left $(stat -c %s "$image") bytes in the image"
[ "$(burn_written)" -eq 0 ] || fail "the cancelled burn left its partial image beside the image: $(ls "$image".tmp.*)"
[ ! -e "$work/temp/VIDEO_TS" ] || fail "the temporary VIDEO_TS stayed after \"Yes\""
[ "$(md5tree "$dvd")" = "$source_md5" ] || fail "the source DVD changed"
echo "ok"
