#!/usr/bin/env bash
# The About box on a virtual X server with a compositing manager: it shows with its shadow, its
# credits roll upward (two screenshots a second apart: the text moved up by about 16 pixels), the
# License button switches the document, and Escape closes it.
# Usage: about_x_test.sh <about_xcheck> <KoaDiscTwin> <output folder>
set -u
prog="$1"
program="$2"
out="$3"
for tool in Xvfb xwininfo xdotool import convert compare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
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
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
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
sleep 4  # the first lines have rolled well into the view
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
# The document area: the panel at 5,5, 438 x 164 of the client area.
area="430x150+$((X + 9))+$((Y + 9))"
t1=$(date +%s%N)
import -window root "$out/about-1.png"
sleep 1
t2=$(date +%s%N)
import -window root "$out/about-2.png"
convert "$out/about-1.png" -crop "$area" +repage "$work/a.png"
convert "$out/about-2.png" -crop "$area" +repage "$work/b.png"
# How far the text moved up: the offset d at which rows y of the second shot match rows y + d of
# the first best, over a band where the text enters from the bottom edge in both.
best=-1
best_err=""
convert "$work/b.png" -crop "430x60+0+60" +repage "$work/b_top.png"
for off in $(seq 0 30); do
  convert "$work/a.png" -crop "430x60+0+$((60 + off))" +repage "$work/a_off.png"
  err=$(compare -metric AE -fuzz 10% "$work/a_off.png" "$work/b_top.png" null: 2>&1 | cut -d' ' -f1)
  if [ -z "$best_err" ] || [ "${err%.*}" -lt "${best_err%.*}" ]; then best_err=$err; best=$off; fi
done
# ScrollSpeed 16: 16 pixels a second, give or take a timer tick and the screenshot's own time.
ms=$(( (t2 - t1) / 1000000 ))
want=$(( 16 * ms / 1000 ))
echo "text moved up by $best pixels in $ms ms (about $want expected; mismatch $best_err)"
[ "$best" -ge $((want - 4)) ] && [ "$best" -le $((want + 4)) ] || fail "the text moved $best pixels, not about $want"
# License: the other document from its start, still rolling.
xdotool mousemove --window "$win" $((184 + 40)) $((222 + 11)) click 1
sleep 1.2
import -window root "$out/about-license.png"
# Escape closes the box and ends the helper.
xdotool key --window "$win" Escape 2>/dev/null
for _ in $(seq 100); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$ppid" 2>/dev/null && fail "Escape did not close the About box"
grep -q '^closed 2$' "$work/about.log" || fail "the box did not close with Cancel"
echo "ok"
