#!/usr/bin/env bash
# The copy job keeps the program alive while it waits, on a virtual X server with real input events:
#  1. while the job waits for a disc in the target drive (an empty pseudo-drive) before it asks for
#     one, the copy window repaints within 200 ms of being uncovered (the median of the tries);
#  2. closing the main window while a disc is written asks once whether to cancel the copy; "Yes"
#     stops the write, the question about the temporary files follows, and the program ends with
#     an empty image and no temporary files;
#  3. SIGTERM or SIGINT while the engine has part of a VOB in its staging folder end the program
#     with 128 + the signal's number and nothing of the copy left in the temporary folder.
# Screenshots of every phase go to the output folder.
# Usage: x_copy_job_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/temp"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
image="$work/disc.iso"
: >"$image"
printf 'profile=0x11\nstate=none\n' >"$image.media"
export KOA_WRITER_DRIVES="stdio:$image"
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin DelTemp 1 dword
x_register_engine "$build"
x_server

start_job() {
  click 664 585
  job=$(x_find_window '^Copying process' 100)
  [ -n "$job" ] || fail "the copy-job window did not appear"
}
# A window of the program other than the main window and the copy window: a prompt of the job
# (captioned like the copy window) or a message; waited for up to $1 tenths of a second.
job_other() {
  local w
  for _ in $(seq "$1"); do
    for w in $(x_windows '.'); do
      [ "$w" = "$window" ] || [ "$w" = "$job" ] || { echo "$w"; return; }
    done
    sleep 0.1
  done
}
# Waits up to $1 tenths of a second until the copy window's title shows $2 % or more.
await_total() {
  local t p
  for _ in $(seq "$1"); do
    t=$(xdotool getwindowname "$job" 2>/dev/null) || return 1
    p=$(printf '%s' "$t" | grep -o '[0-9]*% - ' | head -1 | tr -dc 0-9)
    [ -n "$p" ] && [ "$p" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

x_start_program
x_await_focus "$window" "the main window"
x_await_dvd_open
# The source: the DVD folder two rows below the pseudo-drive; the target is the drive.
click 300 47
sleep 0.3
click 300 87
x_await_dvd_open
shot 01-ready

# 1. The squeeze ends at 70 % of the total; the job then looks for the disc, which is not there.
start_job
await_total 1200 70 || fail "the squeeze did not finish"
shot 02-waiting-for-disc
samples=""
for _ in $(seq 8); do
  [ -n "$(job_other 1)" ] && break
  ms=$(x_repaint_ms "$job") || fail "the copy window could not be uncovered"
  samples="$samples $ms"
  sleep 0.5
done
prompt=$(job_other 300)
[ -n "$prompt" ] || fail "no prompt for a disc"
shot 03-insert-disc
median=$(printf '%s\n' $samples | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "repaint of the uncovered copy window (ms):$samples; median $median"
[ "$median" -le 200 ] || fail "the copy window repainted after $median ms (median of$samples) while the job waited for a disc"
# Cancel at the prompt, then "Yes" to deleting the squeezed DVD.
xdotool key Escape
question=""
for _ in $(seq 100); do
  question=$(job_other 1)
  [ -n "$question" ] && [ "$question" != "$prompt" ] && break
  question=""
  sleep 0.1
done
[ -n "$question" ] || fail "no question about the temporary files"
xdotool key Return
x_await_gone '^Copying process' "the copy window stayed after the disc prompt was cancelled"
[ -e "$work/temp/VIDEO_TS" ] && fail "the squeezed DVD stayed after the cancelled prompt"

# 2. A blank disc written slowly; the main window is closed while it is written.
printf 'profile=0x11\nstate=blank\ncapacity=2298496\nrate=300\n' >"$image.media"
x_await_focus "$window" "the main window"
start_job
# The write is under way once the title shows more than the squeeze's 70 %.
await_total 1200 71 || fail "the burn did not start"
close_window "$window"
ask=$(x_wait_other 100)
[ -n "$ask" ] || fail "closing the main window during the copy asked nothing"
shot 04-cancel-question
# A second close while the question is open asks nothing more.
close_window "$window"
sleep 0.5
[ "$(x_windows '.' | while read -r w; do [ "$w" = "$window" ] || echo "$w"; done | grep -c .)" -le 2 ] ||
  fail "a second close asked again"
xdotool key Return
# "Yes": the write stops, and the squeezed DVD goes on "Yes" to the next question.
question=""
for _ in $(seq 300); do
  w=$(x_other_window)
  [ -n "$w" ] && [ "$w" != "$ask" ] && question=$w && break
  sleep 0.1
done
[ -n "$question" ] || fail "no question about the temporary files after the cancelled burn"
shot 05-delete-question
xdotool key Return
for _ in $(seq 1200); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$ppid" 2>/dev/null && fail "the program did not end after the copy was cancelled"
wait "$ppid"
rc=$?
ppid=""
[ "$rc" -eq 0 ] || fail "exit code $rc"
[ "$(stat -c %s "$image")" -eq 0 ] || fail "the cancelled burn left $(stat -c %s "$image") bytes in the image"
[ -e "$work/temp/VIDEO_TS" ] && fail "the squeezed DVD stayed in the temporary folder"

# 3. SIGTERM and SIGINT while the engine has written part of a VOB into its hidden staging folder
#    ("Only Movie" squeezes): the program ends with 128 + the signal's number, and the temporary
#    folder holds nothing of the copy. A copy that ends before a part of a VOB is seen is made
#    again, up to five times.
staged_vob() { find "$work/temp" -path '*/.koa-squeeze-*' -name '*.VOB' -size +0 2>/dev/null | head -1; }
for sig in TERM INT; do
  rm -rf "$work/temp" && mkdir -p "$work/temp"
  x_start_program
  x_await_focus "$window" "the main window"
  x_await_dvd_open
  click 300 47
  sleep 0.3
  click 300 87
  x_await_dvd_open
  # The key is taken before the click that follows it.
  xdotool key ctrl+3
  vob=""
  for try in 1 2 3 4 5; do
    start_job
    for _ in $(seq 3000); do
      vob=$(staged_vob)
      [ -n "$vob" ] && break
      [ -n "$(x_other_window)" ] && break
      sleep 0.01
    done
    [ -n "$vob" ] && break
    # Finished before it was seen: the message is answered and the copy made again.
    xdotool key Return
    x_await_job_gone
    rm -rf "$work/temp" && mkdir -p "$work/temp"
  done
  [ -n "$vob" ] || fail "no part of a VOB was seen in the staging folder in five copies"
  bytes=$(stat -c %s "$vob" 2>/dev/null || echo '?')
  kill -s "$sig" "$ppid"
  echo "SIG$sig with $bytes bytes of ${vob#$work/temp/} written (copy $try)"
  for _ in $(seq 1200); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$ppid" 2>/dev/null && fail "the program did not end after SIG$sig"
  wait "$ppid"
  rc=$?
  ppid=""
  [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "exit code $rc after SIG$sig"
  left=$(find "$work/temp" -mindepth 1 | head -3)
  [ -z "$left" ] || fail "SIG$sig left in the temporary folder: $left"
done
echo "ok"
