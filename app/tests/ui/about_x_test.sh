#!/usr/bin/env bash
# The About box on a virtual X server with a compositing manager: it shows with its shadow, its
# credits roll upward (two screenshots a second apart: the text moved up by about 16 pixels), the
# License button switches the document, and Escape closes it.
# Usage: about_x_test.sh <about_xcheck> <KoaDiscTwin> <output folder>
set -u
prog="$1"
program="$2"
out="$3"
. "$(dirname "$0")/../../../scripts/check_outcome.sh"
for tool in Xvfb xwininfo xdotool import convert compare; do
  command -v "$tool" >/dev/null || check_missing_tool "$tool is not installed"
done
mkdir -p "$out"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
# One suppression file: the X platform's libraries and the project's own list.
cat "$here/lsan.supp" "$here/../../../scripts/lsan.supp" >"$work/lsan.supp" 2>/dev/null
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$work/lsan.supp:print_suppressions=0"
# Whole allocation stacks, so that the suppressions see past Qt Core (see x_lib.sh).
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:fast_unwind_on_malloc=0"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/about.log" "$work/about.err" 2>/dev/null | tail -20
  exit 1
}
Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" KOA_REGISTRY_DIR="$work/registry"
chmod 700 "$work"
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done
if command -v xcompmgr >/dev/null; then
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi
"$prog" "$program" "$(dirname "$program")" >"$work/about.log" 2>"$work/about.err" &
ppid=$!
pids+=($ppid)
win=""
for _ in $(seq 400); do
  win=$(xdotool search --onlyvisible --name '^About KOA Disc Twin$' 2>/dev/null | head -1)
  [ -n "$win" ] && break
  sleep 0.05
done
[ -n "$win" ] || fail "no About box"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
# The document area: the panel at 5,5, 438 x 164 of the client area. Each shot is kept whole in the
# output folder and its document area goes to $work/NAME.png.
area="430x150+$((X + 9))+$((Y + 9))"
shot() {
  import -window root "$out/$1.png" && convert "$out/$1.png" -crop "$area" +repage "$work/$1.png"
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Pixels that differ between the lowest 60 rows of the document area of two shots.
band_change() {
  convert "$work/$1.png" -crop "430x60+0+90" +repage "$work/band1.png"
  convert "$work/$2.png" -crop "430x60+0+90" +repage "$work/band2.png"
  compare -metric AE -fuzz 10% "$work/band1.png" "$work/band2.png" null: 2>&1 | cut -d' ' -f1 | cut -d. -f1
}
# How far the text moved up from shot A to shot B: where the lowest 60 rows of A are found in B.
moved_up() {
  convert "$work/$1.png" -crop "430x60+0+90" +repage "$work/band1.png"
  local at
  at=$(compare -metric AE -fuzz 10% -subimage-search "$work/$2.png" "$work/band1.png" null: 2>&1 | sed -n 's/.*@ *[0-9]*,\([0-9]*\).*/\1/p')
  echo $(( 90 - ${at:-90} ))
}
# Every wait below is for what shows on the screen, with a bound: on a loaded machine the timer that
# rolls the text runs late, and the text rolls slower than its speed, never faster.
# The credits enter the view from the bottom: wait until text moves through the lowest rows between
# two shots in a row.
shot about-0
entered=0
for _ in $(seq 150); do
  sleep 0.2
  shot about-1
  [ "$(band_change about-0 about-1)" -gt 300 ] && entered=1 && break
  cp "$work/about-1.png" "$work/about-0.png"
done
[ "$entered" = 1 ] || fail "the credits do not roll into the view"
# They roll upward: wait until they have moved 16 pixels (a second at ScrollSpeed 16), and check they
# were not faster than 16 pixels a second, give or take a timer tick and the shots' own time.
# The shot measured from holds a whole line of text in its lowest rows: a band of little but the
# panel's gradient (the credits' first line just showing at the bottom) is found anywhere.
text_pixels() {
  convert "$work/$1.png" -crop "430x60+0+90" +repage -colorspace Gray -threshold 50% -negate \
    -format "%[fx:round(mean*w*h)]" info:
}
for _ in $(seq 150); do
  t1=$(now_ms)
  shot about-1
  [ "$(text_pixels about-1)" -ge 150 ] && break
  sleep 0.1
done
[ "$(text_pixels about-1)" -ge 150 ] || fail "no line of the credits came into the lowest rows"
moved=0
for _ in $(seq 150); do
  sleep 0.2
  shot about-2
  t2=$(now_ms)
  moved=$(moved_up about-1 about-2)
  [ "$moved" -ge 16 ] && break
done
ms=$(( t2 - t1 ))
most=$(( 16 * ms / 1000 + 4 ))
echo "text moved up by $moved pixels in at most $ms ms (at most $most at its speed)"
[ "$moved" -ge 16 ] || fail "the credits do not roll: $moved pixels in $ms ms"
[ "$moved" -le "$most" ] || fail "the text moved $moved pixels in $ms ms, faster than 16 a second"
# License: the other document replaces the credits.
xdotool mousemove --window "$win" $((184 + 40)) $((222 + 11)) click 1
shot about-before-license
for _ in $(seq 150); do
  shot about-license
  [ "$(compare -metric AE -fuzz 10% "$work/about-before-license.png" "$work/about-license.png" null: 2>&1 | cut -d' ' -f1 | cut -d. -f1)" -gt 2000 ] && break
  sleep 0.2
done
[ "$(compare -metric AE -fuzz 10% "$work/about-before-license.png" "$work/about-license.png" null: 2>&1 | cut -d' ' -f1 | cut -d. -f1)" -gt 2000 ] ||
  fail "License does not show the other document"
# Escape closes the box and ends the helper.
xdotool key --window "$win" Escape 2>/dev/null
for _ in $(seq 100); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$ppid" 2>/dev/null && fail "Escape did not close the About box"
grep -q '^closed 2$' "$work/about.log" || fail "the box did not close with Cancel"
echo "ok"
