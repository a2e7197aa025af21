#!/usr/bin/env bash
# The real program on a virtual X server, driven with real keys and clicks: its window title, the
# preview's Ctrl+S and Ctrl+P, the user-defined mode's tree with "Copy with menu", the keyboard route
# from the temporary folder to "Start copying !" pressed with Return, F1 showing the program's help
# in the help viewer, and the About box with its licence agreement. Screenshots of each step go to
# the output folder.
# Usage: x_keys_help_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert
x_python
mkdir -p "$out"
rm -f "$out"/*.png
x_workdir
cleanup() {
  [ -n "${ppid:-}" ] && kill -CONT "$ppid" 2>/dev/null && kill "$ppid" 2>/dev/null
  [ -n "${viewer:-}" ] && kill "$viewer" 2>/dev/null
  [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
x_program_home
# A home with its settings folder, as a user's has: the help viewer keeps its settings there when it
# closes, and without the folder it shows an error instead of closing.
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$KOA_REGISTRY_DIR" "$work/temp" "$work/target"
dvd="$work/dvd"
x_author_dvd "$fixture" "$dvd"
x_register_engine "$build"

x_write_setting Software/KOAHUB/DiscTwin/PathsInput ItemPath0 "$dvd/" sz
x_write_setting Software/KOAHUB/DiscTwin/PathsOutput ItemPath0 "$work/target/" sz
x_write_setting Software/KOAHUB/DiscTwin LastPathTemp "$work/temp" sz
x_write_setting Software/KOAHUB/DiscTwin CopyType 0 dword

x_server

# Mean brightness (0..1) of a window-relative rectangle of the screen now.
brightness() {
  import -window root "$work/now.png" 2>/dev/null
  convert "$work/now.png" -crop "$3x$4+$((wx + $1))+$((wy + $2))" -colorspace Gray -format '%[fx:mean]' info:
}
# Waits up to 20 s until the preview's picture is bright (a picture plays) or dark ($1: "bright" or
# "dark"), else fails with $2.
await_preview() {
  local b
  for _ in $(seq 100); do
    b=$(brightness 400 100 250 150)
    if [ "$1" = bright ]; then awk "BEGIN { exit !($b > 0.05) }" && return 0; else awk "BEGIN { exit !($b < 0.01) }" && return 0; fi
    sleep 0.2
  done
  fail "$2 (brightness $b)"
}
# Waits up to 15 s until window $1 is drawn: the screen in its place differs from screenshot $2,
# taken before it opened (a window is mapped a while before it is painted on a loaded machine).
await_painted() {
  local geo d
  for _ in $(seq 75); do
    geo=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 1
    eval "$geo"
    import -window root "$work/now.png" 2>/dev/null
    d=$(convert "$2" "$work/now.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -compose difference -composite \
          -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null | tail -1)
    awk "BEGIN { exit !(${d:-0} > 0.01) }" && return 0
    sleep 0.2
  done
  return 1
}
x_start_program
# 1. The window's title is the program's name and its version (added once the window is up),
#    with nothing appended.
for _ in $(seq 100); do
  title=$(xdotool getwindowname "$window")
  [[ "$title" =~ [0-9] ]] && break
  sleep 0.1
done
[[ "$title" =~ ^KOA\ Disc\ Twin\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the window's title is '$title'"
# The start reopens the recent DVD; its menu shows in the preview.
x_await_dvd_open
await_preview bright "the preview shows no picture after the start"
shot 01-started
# A click on the "Preview:" caption gives the window the keyboard focus.
click 360 64
x_await_focus "$window" "the main window"

# 2. Ctrl+S stops the preview (the picture goes black); while it stands still, Tab walks every
#    control that takes the keyboard, and each shows that it has the focus; Ctrl+P plays it again.
xdotool key ctrl+s
await_preview dark "Ctrl+S did not stop the preview"
shot 02-ctrl-s-stopped
x_walk_focus focus
xdotool key ctrl+p
await_preview bright "Ctrl+P did not play the preview again"
shot 03-ctrl-p-playing

# 3. The user-defined mode: the tree over the title list, "Copy with menu" under it, and no
#    language list (its white area gives way to the panel).
languages=$(brightness 15 290 320 50)
xdotool key ctrl+4
changed=no
for _ in $(seq 100); do
  awk "BEGIN { d = $(brightness 15 290 320 50) - $languages; exit !(d > 0.02 || d < -0.02) }" && { changed=yes; break; }
  sleep 0.1
done
[ "$changed" = yes ] || fail "Ctrl+4 did not switch to the user-defined mode"
shot 04-user-defined
# A double click on the first title's box (the tree's second row) ticks it twice and leaves the
# title's languages shown under it: the title and its languages look as they did. The preview stands
# still meanwhile, so that the program comes to rest once it has handled the clicks.
xdotool key ctrl+s
await_preview dark "Ctrl+S did not stop the preview"
# The title's row and its languages' rows under it (the first row may take the tree's focus mark),
# without the tree's border of two pixels (the clicks give the tree the focus, which its border
# shows) and the last line of the row above, into picture $1.
tree() { import -window root -crop "296x67+$((wx + 17))+$((wy + 172))" +repage "$1" 2>/dev/null; }
# The pointer rests on the "Preview:" caption for each picture: over the tree it would bring up the
# tree's tooltip, over a row its hover mark.
xdotool mousemove $((wx + 360)) $((wy + 64))
x_await_idle || fail "the program stayed busy in the user-defined mode"
tree "$out/tree-before.png"
# The program is held still while the clicks are made and the pointer leaves, as a busy program is:
# it handles the clicks only after the pointer has gone, and must take them where they were made.
xdotool mousemove $((wx + 46)) $((wy + 179))
kill -STOP "$ppid"
xdotool click --repeat 2 --delay 100 1 mousemove $((wx + 360)) $((wy + 64))
kill -CONT "$ppid"
x_await_idle || fail "the program stayed busy after a double click on the tree"
shot 05-title-box-double-clicked
same=no
for _ in $(seq 50); do
  tree "$out/tree-after.png"
  [ "$(compare -metric AE "$out/tree-before.png" "$out/tree-after.png" null: 2>&1 | cut -d' ' -f1)" = 0 ] && { same=yes; break; }
  sleep 0.2
done
[ "$same" = yes ] || fail "a double click on a title's box changed the tree (it is to tick the box twice)"
xdotool key ctrl+1

# 4. The keyboard route: from the output-size list (opened by a click, closed with Escape) Tab
#    leads to "Start copying !" and Return presses it: the copy runs in its window, and Return
#    closes its result message.
#    Each key waits for what the one before shows: a key typed while the list is still rolling open
#    reaches the size list instead of the list, and the focus stays there.
windows() { xdotool search --onlyvisible --pid "$ppid" 2>/dev/null | sort; }
before=$(windows | wc -l)
shown=$(windows)
click 120 537
list=""
for _ in $(seq 100); do
  list=$(comm -13 <(echo "$shown") <(windows) | head -1)
  [ -n "$list" ] && break
  sleep 0.05
done
[ -n "$list" ] || fail "a click on the output-size list did not open it"
x_await_still "$list" || fail "the output-size list did not settle"
xdotool key Escape
for _ in $(seq 100); do [ "$(windows | wc -l)" -le "$before" ] && break; sleep 0.05; done
[ "$(windows | wc -l)" -le "$before" ] || fail "Escape did not close the output-size list"
xdotool key Tab
shot 06-start-focused
xdotool key Return
# What the user gets: the copy's result message (the copy window shows only while the copy runs,
# which on a fast build is over before a look for it), and the copy.
result=""
for _ in $(seq 600); do
  for w in $(x_windows '^KOA Disc Twin$'); do result=$w; done
  [ -n "$result" ] && break
  sleep 0.1
done
[ -n "$result" ] || fail "Return on the focused start button gave no result message: the copy did not start or end"
shot 08-copy-result
# The copy window, titled like the message while it closes, can be found first: wait until the
# window holding the focus is a window of that name.
focused=no
for _ in $(seq 200); do
  f=$(xdotool getwindowfocus 2>/dev/null || true)
  [ -n "$f" ] && [ "$(xdotool getwindowname "$f" 2>/dev/null)" = "KOA Disc Twin" ] && { focused=yes; break; }
  sleep 0.05
done
[ "$focused" = yes ] || fail "the result message did not take the keyboard focus"
xdotool key Return
x_await_gone '^KOA Disc Twin$' "Return did not close the result message"
[ -f "$work/target/VIDEO_TS/VIDEO_TS.IFO" ] || fail "the copy wrote no VIDEO_TS.IFO"
x_await_dvd_open

# 5. F1: the program's help in the help viewer, a process of the program's.
click 360 64
x_await_focus "$window" "the main window after the copy"
import -window root "$work/before-help.png"
xdotool key F1
viewer=""
for _ in $(seq 100); do
  viewer=$(pgrep -P "$ppid" -f 'KoaDiscTwin\.chm' | head -1)
  [ -n "$viewer" ] && break
  sleep 0.1
done
[ -n "$viewer" ] || fail "F1 started no help viewer on KoaDiscTwin.chm"
tr '\0' ' ' <"/proc/$viewer/cmdline" | grep -q "$(dirname "$program")/KoaDiscTwin.chm" ||
  fail "the help viewer shows another file: $(tr '\0' ' ' <"/proc/$viewer/cmdline")"
if command -v xchm >/dev/null; then
  # The viewer is a program of its own: on a loaded machine its window can take a while.
  for ((end = SECONDS + 90; SECONDS < end; )); do
    [ -n "$(x_windows . "$viewer")" ] && break
    kill -0 "$viewer" 2>/dev/null || break
    sleep 0.1
  done
  help_window=$(x_windows . "$viewer" | head -1)
  [ -n "$help_window" ] || fail "the help viewer shows no window"
  await_painted "$help_window" "$work/before-help.png" || fail "the help viewer's window was never drawn"
  shot 09-help
  # The start page, shown as a page.
  x_expect_help_page "$help_window" "Copying a DVD step by step"
else
  shot 09-help
fi
# The user closes the viewer: it goes entirely, collected by the program as it ends, not left as a
# finished child until the next F1. Its window goes with it; until then a click can land on it
# instead of the main window.
if [ -n "${help_window:-}" ]; then close_window "$help_window"; else kill "$viewer" 2>/dev/null; fi
for _ in $(seq 200); do [ -d "/proc/$viewer" ] || break; sleep 0.05; done
[ -d "/proc/$viewer" ] && fail "the closed help viewer was left behind: $(cut -d' ' -f2,3 "/proc/$viewer/stat" 2>/dev/null)"
viewer=""

# 6. The About box: its licence agreement is found, so "License" is drawn as enabled as "Credits".
click 360 64
x_await_focus "$window" "the main window after the help"
import -window root "$work/before-about.png"
click 75 585
about=$(x_find_window '^About ')
[ -n "$about" ] || fail "the About link showed no About box"
x_await_focus "$about" "the About box"
await_painted "$about" "$work/before-about.png" || fail "the About box was never drawn"
shot 10-about
# Buttons of 80 x 23 at top 222: "License" at 184, "Credits" at 271 (client coordinates).
# The darkest pixel of a caption: black text where enabled, grey where disabled. Measured again
# for a while: on a loaded machine the box can still be placed or repainted after its first picture.
button() { convert "$work/about.png" -crop "70x15+$((X + $1 + 5))+$((Y + 226))" -colorspace Gray -format '%[fx:minima]' info:; }
alike=no
for _ in $(seq 25); do
  eval "$(xdotool getwindowgeometry --shell "$about")"
  import -window root "$work/about.png" 2>/dev/null
  licence=$(button 184)
  credits=$(button 271)
  awk "BEGIN { d = $licence - $credits; exit !(d < 0.1 && d > -0.1 && $credits < 0.5) }" && { alike=yes; break; }
  sleep 0.2
done
[ "$alike" = yes ] || fail "\"License\" is not drawn like \"Credits\" ($licence, $credits): no licence agreement"
xdotool key Escape
x_await_gone '^About ' "Escape did not close the About box"

x_stop_program
echo "ok"
