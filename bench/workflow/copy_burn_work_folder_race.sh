#!/usr/bin/env bash
# The copy+burn job's work folder swapped, as the job starts, with another folder of the same
# user's (renameat2 exchanges in a loop, from the click on "Start" until the engine has made its
# staging folder): the squeeze, the burn and the clean-up must all act on one folder, whichever it
# is. Driven on a virtual X server as the program's X checks drive it (their x_lib.sh). Each run
# must put the DVD on the disc and leave nothing of the copy in either folder, the files already
# there kept. Prints one line per run and a tally; exits 1 when any run was faulty.
# Usage: copy_burn_work_folder_race.sh PROGRAM OUT BUILD FIXTURE-SCRIPT RUNS
#   e.g. build/asan/bin/KoaDiscTwin /tmp/race build/asan engine/tests/fixtures/make-dvd-fixture 6
set -u
program="$1"; out="$2"; build="$3"; fixture="$4"; runs="${5:-5}"
. "$(cd "$(dirname "$0")" && pwd)/../../app/tests/ui/x_lib.sh"
x_require Xvfb xwininfo xdotool import lsdvd
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$work/temp" "$work/other"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
titles() { lsdvd "$1" 2>/dev/null | sed -n 's/^Title: \([0-9]*\), Length: \([0-9:.]*\).*/\1 \2/p'; }
want=$(titles "$dvd")
image="$work/disc.iso"
blank_disc() { : >"$image"; printf 'profile=0x11\nstate=blank\ncapacity=2298496\n' >"$image.media"; }
blank_disc
export KOA_WRITER_DRIVES="stdio:$image"
x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin DelTemp 1 dword
x_register_engine "$build"
x_server
cat >"$work/racer.py" <<'EOF'
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, stop = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3]
swaps, end = 0, time.time() + 30
def staged(d):
    try: return any(n.startswith('.koa-squeeze-') for n in os.listdir(d))
    except OSError: return False
while time.time() < end and not os.path.exists(stop):
    if libc.renameat2(-100, a, -100, b, 2) == 0: swaps += 1
    if staged(sys.argv[1]) or staged(sys.argv[2]): break
print(swaps)
EOF
x_start_program
x_await_focus "$window" "the main window"
x_await_dvd_open
click 300 47; sleep 0.3; click 300 87
x_await_dvd_open
log="$XDG_DATA_HOME/KOAHUB/KoaDiscTwin/logs/burncore_dw.log"
lines() { grep -c "$1" "$log" 2>/dev/null || true; }
# The job ejects the disc it wrote: the target's Eject button closes the tray on the next blank.
close_tray() {
  local before
  before=$(lines "Tray closed")
  for _ in $(seq 5); do
    click 610 415
    for _ in $(seq 40); do [ "$(lines "Tray closed")" -gt "$before" ] && return 0; sleep 0.05; done
  done
  fail "the target's Eject button did not close the tray"
}
ok=0; bad=0
for run in $(seq "$runs"); do
  blank_disc
  rm -f "$work"/temp/victim*.txt "$work"/other/victim*.txt
  echo "keep" >"$work/other/victim.txt"; echo "keep" >"$work/temp/victim2.txt"
  rm -f "$work/stop"
  "$py" "$work/racer.py" "$work/temp" "$work/other" "$work/stop" >"$work/swaps" &
  racer=$!
  click 664 585
  msg=$(x_wait_other 900)
  touch "$work/stop"; wait "$racer"
  xdotool key Return 2>/dev/null
  x_await_job_gone
  got=$(titles "$image")
  left=$(find "$work/temp" "$work/other" -mindepth 1 | sort | tr '\n' ' ')
  if [ "$got" = "$want" ] && [ "$(find "$work/temp" "$work/other" -mindepth 1 | wc -l)" = 2 ] &&
     [ "$(find "$work/temp" "$work/other" -name 'victim*.txt' | wc -l)" = 2 ]; then
    ok=$((ok + 1))
  else
    bad=$((bad + 1))
  fi
  echo "run $run: $(cat "$work/swaps") swaps; disc: $( [ "$got" = "$want" ] && echo "the DVD" || echo "NOT the DVD ($got)"); left: $left"
  shot "run-$run"
  [ "$run" -lt "$runs" ] && close_tray
done
echo "runs=$runs sound=$ok faulty=$bad"
x_stop_program
[ "$bad" -eq 0 ]
