#!/usr/bin/env bash
# Real-window checks of the components on a virtual X server, with real input from xdotool.
# Usage: xcheck.sh <xcheck program> <output folder> <check>
#   combo: a press on the combo box opens its list; the release there takes nothing; a click on a
#          row is asked about, refused, and the list stays open with the selection unchanged.
#   drop:  files dragged from another process (XDND) onto a panel, a list view and a tree view
#          reach each one's drag-files target.
#   shadow: under a compositing manager (xcompmgr) a coloured form shadow shows around its form
#          with the pixels its picture gives, follows a move, lies directly below its form, and a
#          modal dialog stays above its owner through focus changes.
#   noshadow: without a compositing manager no shadow is shown (it would be an opaque frame).
set -u
prog="$1"
out="$2"
check="$3"
. "$(dirname "$0")/../../../scripts/check_outcome.sh"
for tool in Xvfb xwininfo xdotool; do
  command -v "$tool" >/dev/null || check_missing_tool "$tool is not installed"
done
mkdir -p "$out"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# -noreset: a server that resets when its last client leaves (the readiness probe below) refuses
# the next client for a moment, often enough on a loaded machine to fail a check.
Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work"
chmod 700 "$work"

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.err; do echo "--- $f"; cat "$f"; done
  exit 1
}
# wait_for FILE PATTERN: waits up to 10 s for a line matching PATTERN.
wait_for() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
window_of() {
  local w=""
  for _ in $(seq 200); do
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$w" ] && break
    sleep 0.05
  done
  echo "$w"
}
last_state() { grep '^state' "$1" | tail -1; }

case "$check" in
  combo)
    "$prog" combo >"$work/combo.log" 2>"$work/combo.err" &
    pids+=($!)
    win=$(window_of "xcheck combo")
    [ -n "$win" ] || fail "no combo window"
    wait_for "$work/combo.log" '^state' || fail "no state report"
    # Press and release on the closed combo box, without moving.
    xdotool mousemove --window "$win" 100 32 mousedown 1
    sleep 0.3
    xdotool mouseup 1
    # A state report made after the release. Reports come every 100 ms; on a loaded machine they come
    # late, and reading the last one before a new came would read the state before the press.
    fresh_state() {
      local n
      n=$(grep -c '^state' "$work/combo.log")
      for _ in $(seq 1200); do
        [ "$(grep -c '^state' "$work/combo.log")" -ge $((n + 2)) ] && return
        sleep 0.05
      done
      fail "no state report for a minute"
    }
    fresh_state
    last_state "$work/combo.log" | grep -q 'open=1 index=0 text=alpha' || fail "the list did not stay open: $(last_state "$work/combo.log")"
    grep -q '^ask\|^click\|^change\|^closeup' "$work/combo.log" && fail "a release on the combo box raised an event"
    import -window root "$out/combo-open.png" 2>/dev/null || true
    # Click the third row of the open list: asked, refused, still open.
    for row in 2; do
      # Rows start under the combo box; find the list window and click inside it.
      popup=$(xdotool search --onlyvisible --class "" 2>/dev/null | while read -r w; do
        [ "$w" = "$win" ] && continue
        eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)"
        [ "${HEIGHT:-0}" -gt 40 ] && [ "${WIDTH:-0}" -ge 150 ] && [ "${WIDTH:-0}" -lt 400 ] && echo "$w"
      done | head -1)
      [ -n "$popup" ] || fail "no list window: $(xwininfo -root -children)"
      eval "$(xdotool getwindowgeometry --shell "$popup")"
      # Row height: the list's height split over its four rows.
      rowh=$((HEIGHT / 4))
      xdotool mousemove --window "$popup" $((WIDTH / 2)) $((row * rowh + rowh / 2)) click 1
    done
    wait_for "$work/combo.log" '^ask 2$' || fail "the click in the list was not asked about"
    fresh_state
    last_state "$work/combo.log" | grep -q 'open=1 index=0 text=alpha' || fail "a refused click changed the combo box: $(last_state "$work/combo.log")"
    grep -q '^click\|^change\|^closeup' "$work/combo.log" && fail "a refused click raised an event"
    import -window root "$out/combo-refused.png" 2>/dev/null || true
    ;;
  drop)
    "$prog" drop >"$work/drop.log" 2>"$work/drop.err" &
    pids+=($!)
    twin=$(window_of "xcheck drop")
    [ -n "$twin" ] || fail "no drop window"
    "$prog" source "/media/dvd/VIDEO_TS" "/tmp/two words/ü.iso" >"$work/source.log" 2>"$work/source.err" &
    pids+=($!)
    swin=$(window_of "xcheck source")
    [ -n "$swin" ] || fail "no source window"
    n=0
    for target in "100 100 panel" "300 100 list" "500 100 tree"; do
      set -- $target
      n=$((n + 1))
      xdotool mousemove --window "$swin" 60 60 mousedown 1
      sleep 0.2
      # Move in steps, as a hand does; the drag starts on the first move.
      for step in 1 2 3 4; do
        xdotool mousemove --window "$twin" $(( $1 - 40 + step * 10 )) "$2"
        sleep 0.1
      done
      xdotool mouseup 1
      wait_for "$work/drop.log" "^drop $3 " || fail "nothing dropped on the $3"
      for _ in $(seq 100); do
        [ "$(grep -c '^drag ended copied' "$work/source.log")" -ge "$n" ] && break
        sleep 0.05
      done
      [ "$(grep -c '^drag ended copied' "$work/source.log")" -eq "$n" ] || fail "the source was not told of drop $n"
    done
    grep -qx 'drop panel /media/dvd/VIDEO_TS /tmp/two words/ü.iso' "$work/drop.log" || fail "wrong paths: $(cat "$work/drop.log")"
    [ "$(grep -c '^drop' "$work/drop.log")" -eq 3 ] || fail "drops counted wrong: $(cat "$work/drop.log")"
    ;;
  shadow|noshadow)
    if [ "$check" = shadow ]; then
      command -v xcompmgr >/dev/null || check_missing_tool "xcompmgr is not installed"
      command -v convert >/dev/null || check_missing_tool "imagemagick is not installed"
      xcompmgr >/dev/null 2>&1 &
      pids+=($!)
      # The manager is there once it owns the compositing selection of screen 0.
      py=/usr/bin/python3
      [ -x "$py" ] || py=python3
      "$py" -c 'import Xlib' 2>/dev/null || check_missing_tool "python3-xlib is not installed"
      "$py" - <<'PYEOF' || fail "the compositing manager did not start"
import time
from Xlib import X, display
d = display.Display()
atom = d.intern_atom('_NET_WM_CM_S0')
for _ in range(200):
    if d.get_selection_owner(atom) != X.NONE:
        raise SystemExit(0)
    time.sleep(0.05)
raise SystemExit(1)
PYEOF
    fi
    "$prog" shadow colour >"$work/shadow.log" 2>"$work/shadow.err" &
    pids+=($!)
    fwin=$(window_of "xcheck shadow")
    [ -n "$fwin" ] || fail "no shadow form"
    # pixel X Y: "r g b" of the last screenshot
    pixel() { convert "$work/shot.png" -crop "1x1+$1+$2" -depth 8 txt:- | tail -1 | sed -E 's/.*\(([0-9]+),([0-9]+),([0-9]+).*/\1 \2 \3/'; }
    # check_band NAME: the screen around the form shows the shadow's own pixels over the root.
    check_band() {
      local state fx fy
      state=$(grep '^state visible=1' "$work/shadow.log" | tail -1)
      fx=$(echo "$state" | sed -E 's/.* form=([-0-9]+),([-0-9]+),.*/\1/')
      fy=$(echo "$state" | sed -E 's/.* form=([-0-9]+),([-0-9]+),.*/\2/')
      import -window root "$work/shot.png" 2>/dev/null || fail "no screenshot"
      cp "$work/shot.png" "$out/$1.png"
      read -r gr gg gb <<<"$(pixel 2 2)"
      local n=0
      while read -r _ dx dy a r g b; do
        read -r sr sg sb <<<"$(pixel $((fx + dx)) $((fy + dy)))"
        for c in "r $r $gr $sr" "g $g $gg $sg" "b $b $gb $sb"; do
          set -- $c
          want=$(( $2 + ($3 * (255 - a) + 127) / 255 ))
          diff=$(( $4 - want ))
          [ "${diff#-}" -le 3 ] || fail "$1 at $dx,$dy: screen $4, shadow gives $want (alpha $a)"
        done
        n=$((n + 1))
      done < <(grep '^px' "$work/shadow.log" | tail -8)
      [ "$n" -eq 8 ] || fail "expected 8 points, got $n"
      # Just outside the form the band is darker than the root, and 34 pixels out there is none.
      read -r r _ _ <<<"$(pixel $((fx - 2)) $((fy + 50)))"
      [ "$r" -ne "$gr" ] || fail "no shadow beside the form"
      read -r r g b <<<"$(pixel $((fx - 34)) $((fy + 50)))"
      [ "$r $g $b" = "$gr $gg $gb" ] || fail "shadow reaches 34 pixels out"
    }
    # stacked_below A B: window B is directly below window A among the root's children.
    stacked_below() {
      local order
      order=$(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+' | tr -d ' ')
      local a b
      a=$(printf '0x%x' "$1")
      b=$(printf '0x%x' "$2")
      echo "$order" | grep -A1 -x "$a" | tail -1 | grep -qx "$b"
    }
    for _ in $(seq 100); do grep -q '^state' "$work/shadow.log" && break; sleep 0.05; done
    if [ "$check" = noshadow ]; then
      # Three more reports (one every 200 ms) after the first: time enough for a shadow to show.
      for _ in $(seq 200); do [ "$(grep -c '^state' "$work/shadow.log")" -ge 4 ] && break; sleep 0.05; done
      grep -q '^state visible=1' "$work/shadow.log" && fail "a shadow shows without a compositing manager"
      import -window root "$out/noshadow.png" 2>/dev/null || true
      echo "ok"
      exit 0
    fi
    # after_report: waits until a state report has been followed by its eight expected points.
    after_report() {
      local n
      n=$(grep -c '^state visible=1' "$work/shadow.log")
      for _ in $(seq 200); do
        [ "$(grep -c '^state visible=1' "$work/shadow.log")" -gt "$n" ] && break
        sleep 0.05
      done
    }
    wait_for "$work/shadow.log" '^state visible=1' || fail "the shadow never showed"
    after_report
    check_band shadow-first
    state=$(grep '^state visible=1' "$work/shadow.log" | tail -1)
    sid=$(echo "$state" | sed -E 's/.* id=([0-9]+).*/\1/')
    fid=$(echo "$state" | sed -E 's/.* formid=([0-9]+).*/\1/')
    stacked_below "$fid" "$sid" || fail "the shadow is not directly below its form: $(xwininfo -root -children)"
    # Moved by someone else: the band follows.
    xdotool windowmove "$fwin" 420 300
    for _ in $(seq 100); do
      grep '^state visible=1' "$work/shadow.log" | tail -1 | grep -q 'form=420,300,' && break
      sleep 0.05
    done
    grep '^state visible=1' "$work/shadow.log" | tail -1 | grep -q 'form=420,300,' || fail "the form did not move"
    after_report  # the points of the report after the move are written
    check_band shadow-moved
    stacked_below "$fid" "$sid" || fail "after the move the shadow is not directly below its form"
    # A modal dialog over its owner stays above it while the focus changes.
    xdotool mousemove --window "$fwin" 20 180 click 1
    wait_for "$work/shadow.log" '^modal shown' || fail "no modal dialog"
    mwin=$(window_of "xcheck modal")
    [ -n "$mwin" ] || fail "no modal window"
    for _ in 1 2 3; do
      xdotool windowfocus "$fwin" 2>/dev/null
      sleep 0.2
      xdotool windowfocus "$mwin" 2>/dev/null
      sleep 0.2
    done
    order=$(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+' | tr -d ' ')
    mpos=$(echo "$order" | grep -nx "$(printf '0x%x' "$mwin")" | cut -d: -f1)
    fpos=$(echo "$order" | grep -nx "$(printf '0x%x' "$fid")" | cut -d: -f1)
    [ -n "$mpos" ] && [ -n "$fpos" ] && [ "$mpos" -lt "$fpos" ] || fail "the modal dialog went below its owner"
    import -window root "$out/shadow-modal.png" 2>/dev/null || true
    ;;
  *)
    echo "unknown check $check"
    exit 2
    ;;
esac
echo "ok"
