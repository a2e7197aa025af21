#!/usr/bin/env bash
# A DVD kept thirteen folders deep under long names (a path of more than 900 characters), on a
# virtual X server with real input events:
#  1. chosen with the source's Browse button in the folder dialog (which starts at it), it opens: the
#     program remembers it as the last source, and no message comes instead;
#  2. the folder above it, which holds no DVD, chosen the same way: the "DVD opening error" message
#     names the whole path, wrapped onto as many lines as it needs (the message grows to hold it).
# Screenshots of the dialog, the opened DVD and the message go to the output folder.
# Usage: x_long_path_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert
x_python
x_workdir_with_cleanup
x_program_home
mkdir -p "$HOME" "$KOA_REGISTRY_DIR"
# Not under the shared temporary folder: the dialog lists every folder on the way to the one it
# starts at, and the tests running beside this one keep changing /tmp.
deep="$(mktemp -d /var/tmp/koa-long-path.XXXXXX)" || fail "cannot make the deep folder"
trap 'x_cleanup; rm -rf "$deep"' EXIT
for i in $(seq -w 1 13); do deep="$deep/Folder $i with a long name that keeps going on and on for a good while"; done
parent="$deep"
dvd="$deep/My DVD"
mkdir -p "$parent"
x_author_dvd "$fixture" "$work/dvd"
mv "$work/dvd" "$dvd"
[ "${#dvd}" -gt 900 ] || fail "the DVD's path is only ${#dvd} characters"
x_register_engine "$build"
x_server

reg_value() {
  "$py" - "$KOA_REGISTRY_DIR/HKEY_CURRENT_USER.db" 'Software\KOAHUB\DiscTwin' "$1" <<'PYEOF'
import os, sqlite3, sys
if not os.path.exists(sys.argv[1]): sys.exit(0)
c = sqlite3.connect(sys.argv[1])
parent = 1
for part in sys.argv[2].split('\\'):
    row = c.execute('SELECT id FROM keys WHERE parent = ? AND fold = ?', (parent, part.upper())).fetchone()
    if not row: sys.exit(0)
    parent = row[0]
row = c.execute('SELECT data FROM vals WHERE key = ? AND fold = ?', (parent, sys.argv[3].upper())).fetchone()
if row: print(bytes(row[0]).rstrip(b'\0').decode())
PYEOF
}
# Browses from the source's Browse button, the dialog starting at folder $1 (selected), and takes it
# with Enter. $2 names the screenshot of the dialog.
browse_to() {
  x_write_setting Software/KOAHUB/DiscTwin LastPathSource "$1" sz
  x_start_program
  x_await_focus "$window" "the main window"
  # A source remembered from the run before opens at the start first.
  x_await_dvd_open
  click 700 47
  local dialog
  dialog=$(x_find_window '^Browse For Folder' 100)
  [ -n "$dialog" ] || fail "the folder dialog did not open"
  x_await_focus "$dialog" "the folder dialog"
  x_await_rest "$dialog" "the folder dialog"
  shot "$2"
  xdotool key Return
  x_await_gone '^Browse For Folder' "the folder dialog stayed open"
}

# 1. The DVD opens: it becomes the last source; a message instead fails.
browse_to "$dvd" 01-dialog-at-the-dvd
opened=no
for _ in $(seq 600); do
  msg=$(x_other_window)
  [ -n "$msg" ] && { shot 02-message; fail "a message came instead of the DVD: '$(xdotool getwindowname "$msg")'"; }
  [ "$(reg_value LastPathSource)" = "$dvd/" ] && { opened=yes; break; }
  sleep 0.1
done
[ "$opened" = yes ] || { shot 02-not-opened; fail "the DVD at the ${#dvd}-character path did not open"; }
x_await_gone '^Opening DVD movie' "the open-progress window stayed"
shot 02-dvd-opened
x_stop_program
echo "a DVD at a ${#dvd}-character path opened"

# 2. The folder above holds no DVD: the message names its whole path, on lines of its width. A new
#    registry: the DVD opened before would open at the start and play behind the dialog.
export KOA_REGISTRY_DIR="$work/registry-2"
mkdir -p "$KOA_REGISTRY_DIR"
x_register_engine "$build"
browse_to "$parent" 03-dialog-at-the-parent
msg=$(x_wait_other 600)
[ -n "$msg" ] || fail "no message for a folder without a DVD"
x_await_rest "$msg" "the message"
shot 04-opening-error
eval "$(xdotool getwindowgeometry --shell "$msg")"
# The path alone, at about 6 pixels a character on lines under 300 pixels, takes 15 lines or more.
[ "$HEIGHT" -gt 300 ] || fail "the message is ${HEIGHT} pixels high: its ${#parent}-character path is cut (see 04-opening-error)"
xdotool key Return
for _ in $(seq 300); do x_windows '.' | grep -qx "$msg" || break; sleep 0.05; done
x_windows '.' | grep -qx "$msg" && fail "the message stayed after Enter"
x_stop_program
echo "the opening error names the whole ${#parent}-character path (message ${HEIGHT} pixels high)"
echo "ok"
