#!/usr/bin/env bash
# The free-space check before a copy, on a virtual X server with real input events: the target
# folder lies on a small file system of its own (a tmpfs in a private mount namespace). With free
# space for the copy but less than the input and a tenth the copy is refused with a message and
# nothing is written; with that room the same copy is let through, and the engine, writing the copy
# straight into its files, finishes it there. Screenshots in the
# output folder.
# Usage: x_free_space_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
if [ -z "${KOA_FREE_SPACE_NS:-}" ]; then
  # A file system of a given size needs a mount of its own: root in a private mount namespace.
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || check_skip "needs root and unshare for a small file system"
  # Inside a chroot the root is no mount point, and a private mount namespace cannot be made there.
  unshare --mount --propagation private true 2>/dev/null || check_skip "no private mount namespace here"
  KOA_FREE_SPACE_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert lsdvd
x_python
mkdir -p "$out"
rm -f "$out"/*.png
x_workdir
small="$work/small"
cleanup() {
  [ -n "${ppid:-}" ] && kill "$ppid" 2>/dev/null
  [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null
  umount "$small" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR" "$small"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
titles() { lsdvd "$1" 2>/dev/null | sed -n 's/^Title: \([0-9]*\), Length: \([0-9:.]*\).*/\1 \2/p'; }
# The DVD's size in KB; the copy of the whole DVD is as large, and the check asks for a tenth more.
input_kb=$(du -sk --apparent-size "$dvd/VIDEO_TS" | cut -f1)
mount -t tmpfs -o size=$((input_kb * 2 + 8192))k tmpfs "$small" || check_skip "no tmpfs could be mounted"
mkdir -p "$small/out"
# Leaves $1 KB free on the small file system.
leave_free() {
  rm -f "$small/filler"
  local free_kb
  free_kb=$(df -k --output=avail "$small" | tail -1 | tr -d ' ')
  fallocate -l $(((free_kb - $1) * 1024)) "$small/filler" || fail "cannot fill the small file system"
  echo "free on the target: $(df -k --output=avail "$small" | tail -1 | tr -d ' ') KB for an input of $input_kb KB"
}

x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$small/out/" sz
x_register_engine "$build"
x_server

x_start_program
x_await_focus "$window" "the main window"
# Entry 1 of both lists: the DVD and the folder on the small file system.
x_await_dvd_open
shot 01-ready

# 1. Room for the copy and a twentieth more, not a tenth: refused, nothing written.
leave_free $((input_kb * 105 / 100))
click 664 585
msg=$(x_wait_other 100)
[ -n "$msg" ] || fail "the copy was let through without room for the input and a tenth"
shot 02-refused
xdotool getwindowname "$msg" | grep -q "Copying process" && fail "the copy started"
xdotool key Return
for _ in $(seq 100); do [ -z "$(x_other_window)" ] && break; sleep 0.05; done
[ -z "$(x_other_window)" ] || fail "the message stayed"
[ -z "$(find "$small/out" -mindepth 1 -print -quit)" ] || fail "the refused copy wrote $(ls "$small/out")"

# 2. Room for the input and a tenth, and a MB: the copy goes through and is whole.
leave_free $((input_kb * 110 / 100 + 1024))
click 664 585
# The job itself pauses and asks for room when its folder's disk has under 100 MiB free at one of its
# 2 s progress looks; a copy that ends before the first look (an idle machine) is never asked. The
# question carries the copy window's title, so it is told from that window by its size: "Continue",
# as a user who knows there is room enough would answer.
msg=""
asked=0
for _ in $(seq 1200); do
  msg=$(x_other_window)
  [ -n "$msg" ] && break
  for w in $(x_windows '^Copying process'); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    [ "$WIDTH" = 304 ] && [ "$HEIGHT" = 248 ] && continue
    asked=$((asked + 1))
    [ "$asked" -le 3 ] || fail "the job asked for room more than three times"
    shot 03-asked-for-room
    xdotool windowfocus --sync "$w" key Return 2>/dev/null
    sleep 0.5
  done
  sleep 0.1
done
[ -n "$msg" ] || fail "no message after the copy"
shot 03-copied
xdotool key Return
[ "$(titles "$small/out")" = "$(titles "$dvd")" ] || fail "the copy is not whole: $(titles "$small/out")"
x_stop_program
echo "ok"
