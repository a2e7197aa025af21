#!/usr/bin/env bash
# The folder dialog on a virtual X server, driven with real key presses: the start folder is
# preselected and Enter chooses it; with "no drive root" the root folder cannot be chosen (Enter
# does nothing) and Escape cancels. Screenshots go to the output folder.
# Usage: x_browse_dialog_test.sh <demo program> <output folder>
set -u
program="$1"
out="$2"
for tool in Xvfb xwininfo xdotool; do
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
trap 'kill "$xpid" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" HOME="$work/home"
chmod 700 "$work"
mkdir -p "$work/home" "$work/tree/Data/Inner"

# run <start> <options> <keys...>: shows the dialog, takes a screenshot, presses the keys, prints the answer.
run() {
  local start="$1" options="$2" shot="$3"
  shift 3
  "$program" "$start" "$options" >"$work/answer" 2>"$work/stderr" &
  local pid=$! window=""
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^Browse For Folder$' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.05
  done
  [ -n "$window" ] || { echo "FAIL: no dialog appeared"; cat "$work/stderr"; kill "$pid"; exit 1; }
  sleep 0.5
  command -v import >/dev/null && import -display "$display" -window root "$out/$shot" 2>/dev/null
  for key in "$@"; do
    xdotool windowfocus --sync "$window" 2>/dev/null
    xdotool key "$key"
    sleep 0.3
  done
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then echo "FAIL: the dialog did not close"; kill "$pid"; exit 1; fi
  wait "$pid"
  cat "$work/answer"
}

answer=$(run "$work/tree/Data" 0 browse-dialog.png Return)
[ "$answer" = "chosen: $work/tree/Data" ] || { echo "FAIL: got '$answer'"; exit 1; }
# Option 4 (no drive root) = bit 16: Enter on "/" is refused, Escape cancels.
answer=$(run / 16 browse-dialog-root-refused.png Return Escape)
[ "$answer" = "cancelled" ] || { echo "FAIL: the root was accepted: '$answer'"; exit 1; }
echo "ok"
