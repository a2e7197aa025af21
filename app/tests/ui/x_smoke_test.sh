#!/usr/bin/env bash
# Starts the program on a virtual X server, waits for its main window "KOA Disc Twin", reports the
# start-up time, closes it with its Close button and checks that it ends by itself.
# Usage: x_smoke_test.sh <program> <output folder>
set -u
program="$1"
out="$2"
for tool in Xvfb xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
mkdir -p "$out"
here="$(cd "$(dirname "$0")" && pwd)"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:${LSAN_OPTIONS:-}"
work="$(mktemp -d)"
trap 'kill "$xpid" 2>/dev/null; rm -rf "$work"' EXIT
# The server picks a free display number and writes it to the file.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" KOA_REGISTRY_DIR="$work/registry"
chmod 700 "$work"
start=$(date +%s%N)
"$program" &
ppid=$!
window=""
deadline=$((start + 30000000000))  # a loaded machine may take long; give up after 30 s
while [ "$(date +%s%N)" -lt "$deadline" ]; do
  window=$(xdotool search --onlyvisible --name '^KOA Disc Twin$' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$ppid" 2>/dev/null || break
  sleep 0.005
done
shown=$(date +%s%N)
if [ -z "$window" ]; then
  echo "FAIL: no window titled 'KOA Disc Twin' appeared"
  kill "$ppid"
  exit 1
fi
echo "start-up to a shown main window: $(( (shown - start) / 1000000 )) ms"
echo "$(( (shown - start) / 1000000 ))" >>"$out/startup-ms.txt"
sleep 0.3
import -display "$display" -window root "$out/main-window.png" 2>/dev/null || true
grep -q "KOA Disc Twin" "$work/koa/titles/$ppid" || { echo "FAIL: title not published"; exit 1; }
# Click the Close button (bottom right of the 640 x 400 client area).
xdotool mousemove --window "$window" 566 372 click 1
for _ in $(seq 600); do kill -0 "$ppid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$ppid" 2>/dev/null; then
  echo "FAIL: the program did not end after its window was closed"
  kill -9 "$ppid"
  exit 1
fi
wait "$ppid"
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: exit code $rc"; exit 1; }
[ ! -e "$work/koa/titles/$ppid" ] || { echo "FAIL: title marker left behind"; exit 1; }
echo "ok"
