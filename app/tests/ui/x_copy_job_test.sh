#!/usr/bin/env bash
# The copy job keeps the program alive while it waits, on a virtual X server with real input events:
#  1. while the job waits for a disc in the target drive (an empty pseudo-drive) before it asks for
#     one, the copy window repaints within 200 ms of being uncovered (the median of the tries);
#  2. closing the main window while a disc is written asks once whether to cancel the copy; "Yes"
#     stops the write, the question about the temporary files follows, and the program ends with
#     an empty image and no temporary files;
#  3. SIGTERM or SIGINT while the engine has part of a VOB in its staging folder end the program
#     with 128 + the signal's number and nothing of the copy left in the target folder.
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

# Starts the program and opens the DVD folder two rows below the pseudo-drive in the source list.
start_with_folder_source() {
  x_start_program
  x_await_focus "$window" "the main window"
  x_await_dvd_open
  click 300 47
  sleep 0.3
  click 300 87
  x_await_dvd_open
}

# The source: the DVD folder; the target is the drive.
start_with_folder_source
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
#    (a copy "Only Movie" to a folder, squeezed to half its size): the program ends with 128 + the signal's
#    number, and the target folder holds nothing of the copy (or, when the signal came as the copy
#    was put in place, the whole copy). A copy that ends before a part of a VOB is seen is made
#    again, up to five times.
out_dir="$work/out"
mkdir -p "$out_dir"
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$out_dir/" sz
# A DVD of a 40 s title (38 MB), whose squeeze takes a while also on a build without the checkers.
long="$work/long"
bash "$fixture" changing "$long" >"$work/fixture.log" 2>&1 || fail "the 40 s DVD could not be authored: $(tail -1 "$work/fixture.log")"
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$long/" sz
# Watches $out_dir every millisecond for up to $3 s and sends signal $2 to the program as soon as a
# VOB of the staging folder holds bytes, printing its size and name; fails (1) when the copy was put
# in place first or none came.
signal_at_staged_vob() {
  "$py" - "$out_dir" "$ppid" "$1" "$2" <<'PYEOF2'
import os, signal, sys, time
out, pid, sig, bound = sys.argv[1], int(sys.argv[2]), getattr(signal, "SIG" + sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + bound
while time.monotonic() < end:
    try:
        for st in os.scandir(out):
            if not st.name.startswith(".koa-squeeze-"):
                continue
            v = os.path.join(st.path, "VIDEO_TS")
            for f in os.scandir(v):
                if f.name.endswith(".VOB"):
                    size = f.stat().st_size
                    if size > 0:
                        os.kill(pid, sig)
                        print(size, os.path.relpath(f.path, out))
                        sys.exit(0)
    except OSError:
        pass  # a folder that went meanwhile
    if os.path.exists(os.path.join(out, "VIDEO_TS")):
        sys.exit(1)
    time.sleep(0.001)
sys.exit(1)
PYEOF2
}
for sig in TERM INT; do
  # The source: the 40 s DVD; the target: the folder two rows below the pseudo-drive in its list.
  start_with_folder_source
  click 300 415
  sleep 0.3
  click 300 455
  # "Only Movie" squeezed to 20 MB, half the title: "Custom..." in the size list, and the size
  # typed into its field.
  xdotool key ctrl+3
  click 120 537
  sleep 0.3
  click 120 577
  sleep 0.3
  click 300 537
  xdotool key ctrl+a
  xdotool type 20
  xdotool key Tab
  vob=""
  for try in 1 2 3 4 5; do
    # Start copying: the copy window may come and go before it is seen, so the check looks at the
    # copy's files, and for its message.
    click 664 585
    vob=$(signal_at_staged_vob "$sig" 120) && break
    vob=""
    # Finished before it was seen: the message is answered and the copy made again.
    msg=$(x_wait_other 600)
    [ -n "$msg" ] || fail "the copy neither wrote a VOB nor ended"
    x_await_focus "$msg" "the copy's message"
    xdotool key Return
    x_await_job_gone
    rm -rf "${out_dir:?}"/*
  done
  [ -n "$vob" ] || fail "no part of a VOB was seen in the staging folder in five copies"
  echo "SIG$sig with ${vob% *} bytes of ${vob#* } written (copy $try)"
  for _ in $(seq 1200); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$ppid" 2>/dev/null && fail "the program did not end after SIG$sig"
  wait "$ppid"
  rc=$?
  ppid=""
  [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "exit code $rc after SIG$sig"
  left=$(find "$out_dir" -name '.koa-squeeze-*' | head -3)
  [ -z "$left" ] || fail "SIG$sig left in the target folder: $left"
  # A signal that comes as the copy is put in place may find it finished: it stays, whole.
  if [ -e "$out_dir/VIDEO_TS" ]; then
    "$build/bin/koa-dvdcheck" "$out_dir" >"$work/check.log" 2>&1 ||
      fail "SIG$sig left a copy that is not whole: $(tail -2 "$work/check.log")"
    echo "SIG$sig came as the copy was finished: the whole copy stays"
    rm -rf "${out_dir:?}"/*
  fi
done
echo "ok"
