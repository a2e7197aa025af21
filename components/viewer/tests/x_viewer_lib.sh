# Shared by the file viewer's checks on a virtual X server (sourced, not run).

. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/check_outcome.sh"

# Ends the check when a tool it drives is not installed (see check_missing_tool).
x_viewer_require() {
  local tool
  for tool in Xvfb xwininfo xdotool; do
    command -v "$tool" >/dev/null || check_missing_tool "$tool is not installed"
  done
}

# Starts a virtual X server for the private work folder $1, with the viewer's home, settings and
# runtime folder inside it ("display" names the server); on exit the program in "pid" and the
# server end and the folder goes.
x_viewer_server() {
  work="$1"
  chmod 700 "$work"
  pid=""
  trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; kill "$xpid" 2>/dev/null; rm -rf "$work"' EXIT
  # -noreset: a server that resets when its last client leaves (the readiness probe below) refuses
  # the next client for a moment, often enough on a loaded machine to fail a check.
  Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=":$(head -1 "$work/display")"
  for _ in $(seq 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.05; done
  export DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" HOME="$work/home"
  export XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
}

# until_ok <seconds> <test...>: waits for the condition (a loaded machine may be slow to react).
until_ok() {
  local limit=$(( $1 * 20 ))
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# Waits that start no process of their own: on a loaded machine starting one takes long, and a wait
# made of many of them measures the machine instead of the viewer.
# nap <seconds>: sleeps (a read that times out on a pipe nothing writes to).
exec {x_viewer_nap_fd}<> <(:)
nap() { read -rt "$1" -u "$x_viewer_nap_fd" || :; }
# await <seconds> <test...>: waits for the condition, at most that long by the clock; the test is
# to start no process either.
await() {
  local end=$(( ${EPOCHREALTIME//[.,]/} + $1 * 1000000 ))
  shift
  while :; do
    "$@" && return 0
    (( ${EPOCHREALTIME//[.,]/} < end )) || return 1
    nap 0.05
  done
}

# Starts "program" on folder $1, its output in the work folder's log and stderr, in "pid", and
# waits up to a minute for its window: "win".
x_viewer_start() {
  "$program" "$1" >"$work/log" 2>"$work/stderr" &
  pid=$!
  win=""
  for _ in $(seq 1200); do
    win=$(xdotool search --onlyvisible --name '^File viewer$' 2>/dev/null | head -1)
    [ -n "$win" ] && break
    sleep 0.05
  done
  [ -n "$win" ] || { echo "FAIL: no viewer window"; cat "$work/stderr"; exit 1; }
}
