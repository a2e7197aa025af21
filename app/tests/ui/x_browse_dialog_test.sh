#!/usr/bin/env bash
# The folder dialog on a virtual X server, driven with real key presses, each answer checked as the
# caller gets it and on disk:
#  - it opens with the start folder selected and in view (its highlighted row is on the screen,
#    Enter chooses it), although dozens of folders load above it after it opened;
#  - folders whose names begin with "." are not listed until Ctrl+H;
#  - typing a name moves among the folders beside the selected one, never to a far one (/home);
#  - "Make New Folder" opens the new folder's name for typing, and the typed name is kept; F2
#    renames a folder, also when a folder shown in the tree goes meanwhile (Enter then ends the
#    typing, not the dialog);
#  - Cancel removes the empty folders made in the dialog and nothing else;
#  - the caller's caption names the window;
#  - with "no drive root" the root folder cannot be chosen (Enter does nothing), Escape cancels;
#  - folders made above the folder the pointer is on, between the aim and the click, leave it under
#    the pointer: the click chooses it;
#  - a folder twelve levels deep with long names keeps the dialog at its size and on the screen
#    (its path is cut in the middle on the status line), also after a short folder is chosen again.
# Screenshots go to the output folder.
# Usage: x_browse_dialog_test.sh <demo program> <output folder>
set -u
program="$1"
out="$2"
. "$(dirname "$0")/../../../scripts/check_outcome.sh"
for tool in Xvfb xwininfo xdotool import convert; do
  command -v "$tool" >/dev/null || check_missing_tool "$tool is not installed"
done
. "$(dirname "$0")/x_lib.sh"
x_python
mkdir -p "$out"
here="$(cd "$(dirname "$0")" && pwd)"
# Not under the shared /tmp: the dialog lists (and watches) every folder on the way to the one
# it starts at, and the tests running beside this one keep adding and removing entries there.
work="$(mktemp -d /var/tmp/koa-browse.XXXXXX)"
# One suppression file: the X platform's libraries and the project's own list.
cat "$here/lsan.supp" "$here/../../../scripts/lsan.supp" >"$work/lsan.supp" 2>/dev/null
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$work/lsan.supp:print_suppressions=0"
# Whole allocation stacks, so that the suppressions see past Qt Core (see x_lib.sh).
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:fast_unwind_on_malloc=0"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; kill "$xpid" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" HOME="$work/home"
chmod 700 "$work"
mkdir -p "$work/home" "$work/tree/Data/Inner"
# A user's home deep in a folder of sixty others, which the dialog lists after it has opened.
for i in $(seq -w 1 60); do mkdir -p "$work/tree/d$i"; done
home="$work/tree/d55/home"
mkdir -p "$home/.cache/x" "$home/.config" "$home/Documents/Old" "$home/Documents/Drafts" "$home/Music/Empty" "$home/Videos"

fail() {
  echo "FAIL: $*"
  [ -n "$pid" ] && timeout 5 import -window root "$out/browse-dialog-failed.png" 2>/dev/null
  [ -s "$work/stderr" ] && cat "$work/stderr"
  exit 1
}
# Shows the dialog at start folder $1 with option bits $2; sets window.
open_dialog() {
  "$program" "$1" "$2" >"$work/answer" 2>"$work/stderr" &
  pid=$!
  window=""
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^Browse For Folder' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.05
  done
  [ -n "$window" ] || fail "no dialog appeared"
  xdotool windowfocus --sync "$window" 2>/dev/null
  rest
}
# Waits until the program is idle (x_await_idle: the folders listed in the background have arrived,
# the last key has been handled) and the dialog's picture then stays the same for a moment.
# Returns at once when the dialog has closed.
rest() {
  kill -0 "$pid" 2>/dev/null || return 0
  ppid=$pid x_await_idle 30 2>"$work/busy" || {
    kill -0 "$pid" 2>/dev/null || return 0
    fail "the dialog stayed busy: $(cat "$work/busy")"
  }
  "$py" - "$window" <<'PYEOF' || fail "the dialog never came to rest"
import hashlib, sys, time
from Xlib import X, display, error
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
prev, since, end = None, time.monotonic(), time.monotonic() + 30
while time.monotonic() < end:
    try:
        g = w.get_geometry()
        now = hashlib.md5(w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data).digest()
    except (error.BadWindow, error.BadDrawable, error.BadMatch):
        sys.exit(0)
    if now != prev:
        prev, since = now, time.monotonic()
    elif time.monotonic() - since >= 0.3:
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PYEOF
}
keys() {
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    rest
  done
}
type_text() {
  xdotool type --delay 40 "$1"
  rest
}
shot() { timeout 5 import -window "$window" "$out/$1" 2>/dev/null; }
# The answer once the dialog has closed.
answer() {
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "the dialog did not close"
  wait "$pid"
  pid=""
  cat "$work/answer"
}
expect() { [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"; }

# 1. The start folder is selected and in view: its row, in the selection colour, is on the screen.
#    Typing "h" finds no folder beside it and leaves it selected.
open_dialog "$home/Videos" 0
shot browse-dialog.png
expect "$(xdotool getwindowname "$window")" "Browse For Folder - Choose the target folder" "the window's title"
highlighted=$(convert "$out/browse-dialog.png" -fill black -fuzz 6% +opaque '#308DC8' -fill white -opaque '#308DC8' \
  -format '%[fx:int(mean*w*h)]' info:)
[ "$highlighted" -gt 1500 ] || fail "the selected folder is not in view ($highlighted highlighted pixels; see browse-dialog.png)"
keys h Return
expect "$(answer)" "chosen: $home/Videos" "Enter on the start folder after typing 'h'"

# 2. In the home the first folder is Documents; after Ctrl+H the one above it is .config.
open_dialog "$home" 0
keys Right Down
shot browse-dialog-hidden-off.png
keys ctrl+h Up
shot browse-dialog-hidden-on.png
keys Return
expect "$(answer)" "chosen: $home/.config" "hidden folders listed, or not shown with Ctrl+H"

# 3. F2 renames a folder, also when another program removes a folder the tree shows while the name
#    is typed; a new folder's name is typed at once and kept.
open_dialog "$home/Documents/Old" 0
keys F2
rmdir "$home/Documents/Drafts"
rest
keys ctrl+a
type_text Letters
keys Return alt+m
type_text "Holiday 2026"
shot browse-dialog-new-folder.png
keys Return Return
expect "$(answer)" "chosen: $home/Documents/Letters/Holiday 2026" "F2 and the new folder's typed name"
[ -d "$home/Documents/Letters/Holiday 2026" ] && [ ! -e "$home/Documents/Old" ] &&
  [ ! -e "$home/Documents/Letters/New Folder" ] || fail "the folders are not named as typed"

# 4. "mu" selects Music beside Videos. Cancel: of two folders made there, the one something was put
#    into meanwhile stays, the empty one goes; the folder that was empty before stays.
open_dialog "$home/Videos" 0
type_text mu
keys alt+m Return
[ -d "$home/Music/New Folder" ] || fail "typing 'mu' did not select Music"
echo kept >"$home/Music/New Folder/note.txt"
keys alt+m Escape
[ -d "$home/Music/New Folder/New Folder" ] || fail "the second new folder was not made"
keys Escape
expect "$(answer)" "cancelled" "Escape"
[ ! -e "$home/Music/New Folder/New Folder" ] || fail "Cancel left the empty new folder"
[ -f "$home/Music/New Folder/note.txt" ] || fail "Cancel removed a new folder that holds a file"
[ -d "$home/Music/Empty" ] || fail "Cancel removed a folder the dialog did not make"

# 5. Option 4 (no drive root) = bit 16: Enter on "/" is refused, Escape cancels.
open_dialog / 16
shot browse-dialog-root-refused.png
keys Return Escape
expect "$(answer)" "cancelled" "the root was accepted"

# 6. Folders made above the folder aimed at, between the aim and the click: the click lands on it.
#    The user clicks the start folder (from then on the dialog no longer brings it into view), puts
#    the pointer on the folder below it; eight folders are made above both; then the click.
mkdir -p "$work/crowd/m-start" "$work/crowd/n-target"
for i in 1 2 3 4 5 6; do mkdir -p "$work/crowd/k$i"; done
open_dialog "$work/crowd/m-start" 0
shot browse-dialog-rows-before.png
# The selected row's band, in the window: width, height, left, top.
read -r bw bh bx by < <(convert "$out/browse-dialog-rows-before.png" -fill black -fuzz 6% +opaque '#308DC8' \
  -fill white -opaque '#308DC8' -trim -format '%w %h %X %Y\n' info: | tr -d '+')
[ "${bh:-0}" -gt 8 ] || fail "the start folder's row is not in view (see browse-dialog-rows-before.png)"
xdotool mousemove --window "$window" $((bx + bw / 2)) $((by + bh / 2)) click 1
rest
xdotool mousemove --window "$window" $((bx + bw / 2)) $((by + bh + bh / 2))
rest
picture() { timeout 5 import -window "$window" rgb:- 2>/dev/null | md5sum; }
before=$(picture)
for i in 1 2 3 4 5 6 7 8; do mkdir "$work/crowd/a$i"; done
# The dialog has taken the new folders in once its picture has changed and come to rest.
for _ in $(seq 100); do [ "$(picture)" != "$before" ] && break; sleep 0.1; done
rest
shot browse-dialog-rows-aimed.png
xdotool click 1
rest
keys Return
expect "$(answer)" "chosen: $work/crowd/n-target" "the click after folders were made above the one aimed at"

# 7. Twelve levels of long names (a path far wider than the screen): the dialog keeps its size, all
#    of it on the screen, at the deep folder and after a short one is chosen again.
deep="$work/deep"
for i in $(seq -w 1 12); do deep="$deep/Holiday films $i"; done
mkdir -p "$deep"
screen_w=$(xwininfo -root | awk '/Width:/ {print $2}')
screen_h=$(xwininfo -root | awk '/Height:/ {print $2}')
# The dialog's size and place: "width height x y".
geometry() {
  xwininfo -id "$window" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print w, h, x, y}'
}
on_screen() {
  read -r gw gh gx gy < <(geometry)
  [ "$gx" -ge 0 ] && [ "$gy" -ge 0 ] && [ $((gx + gw)) -le "$screen_w" ] && [ $((gy + gh)) -le "$screen_h" ] ||
    fail "$1: the dialog (${gw}x${gh} at $gx,$gy) leaves the ${screen_w}x${screen_h} screen"
}
open_dialog / 0
read -r start_w start_h _ _ < <(geometry)
xdotool key --clearmodifiers Escape
answer >/dev/null
open_dialog "$deep" 0
shot browse-dialog-deep.png
on_screen "at the deep folder"
read -r deep_w deep_h _ _ < <(geometry)
[ "$deep_w" = "$start_w" ] && [ "$deep_h" = "$start_h" ] ||
  fail "the deep folder resized the dialog from ${start_w}x$start_h to ${deep_w}x$deep_h (see browse-dialog-deep.png)"
# Home: the first folder, "/".
keys Home
shot browse-dialog-deep-then-short.png
on_screen "after a short folder"
read -r short_w short_h _ _ < <(geometry)
[ "$short_w" = "$start_w" ] && [ "$short_h" = "$start_h" ] ||
  fail "after a short folder the dialog is ${short_w}x$short_h, not ${start_w}x$start_h"
keys Return
expect "$(answer)" "chosen: /" "Enter after Home"
echo "ok"
