# Shared by the checks that drive the real program on a virtual X server (sourced, not run).
# They set "out" (the screenshot folder) and use "wx"/"wy" (the window's position) once known.

x_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$x_lib_dir/../../../scripts/check_outcome.sh"

# Ends the check when one of the tools is not installed (see check_missing_tool).
x_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || check_missing_tool "$tool is not installed"
  done
}

# The system's Python, which has the packages the Debian package list installs, in "py"; the
# check ends without python3-xlib.
x_python() {
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  "$py" -c 'import Xlib' 2>/dev/null || check_missing_tool "python3-xlib is not installed"
}

# A private temporary folder in "work", with one suppression file for the leak checker: the X
# platform's libraries and the project's own list.
x_workdir() {
  work="$(mktemp -d)"
  chmod 700 "$work"
  cat "$x_lib_dir/lsan.supp" "$x_lib_dir/../../../scripts/lsan.supp" >"$work/lsan.supp" 2>/dev/null
  export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$work/lsan.supp:print_suppressions=0"
  # Whole allocation stacks: Qt's libraries keep no frame pointers, so the quick unwinder stops
  # inside Qt Core and the suppressions could not tell whose objects a report is about.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:fast_unwind_on_malloc=0"
}

# The screenshot folder "out" emptied of earlier pictures, the work folder (x_workdir), and on exit
# the program and the X server ended and the work folder removed: the set-up most checks share.
x_workdir_with_cleanup() {
  mkdir -p "$out"
  rm -f "$out"/*.png
  x_workdir
  trap 'x_cleanup' EXIT
}
x_cleanup() {
  [ -n "${ppid:-}" ] && kill "$ppid" 2>/dev/null
  [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null
  rm -rf "$work"
}

# The program's own home, settings and registry inside "work", with no XDG folders of the user's.
x_program_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_RUNTIME_DIR="$work" KOA_REGISTRY_DIR="$work/registry" QT_QPA_PLATFORM=xcb
  unset XDG_VIDEOS_DIR
}

# Authors the PAL DVD fixture (script $1) into folder $2; the check fails when it cannot be.
x_author_dvd() {
  if ! bash "$1" pal "$2" >"$work/fixture.log" 2>&1; then
    check_input_failed "the DVD fixture could not be authored" "$work/fixture.log"
  fi
}

# Registers the engine's and the writer's libraries of build folder $1 in the program's registry.
x_register_engine() {
  local lib
  for lib in KoaOutside KoaRequant KoaCompactor3; do
    "$1/bin/koa-regsvr" "$1/lib/$lib.so" >/dev/null || { echo "FAIL: cannot register $lib"; exit 1; }
  done
}

# Writes a value into the program's registry under HKEY_CURRENT_USER as the program would: key $1
# (folders separated by "/"), name $2, value $3, kind $4 ("sz" text or "dword" number). Needs "py"
# (x_python).
x_write_setting() {
  "$py" - "$KOA_REGISTRY_DIR/HKEY_CURRENT_USER.db" "$@" <<'EOF'
import sqlite3, sys
db, key, name, value, kind = sys.argv[1:6]
c = sqlite3.connect(db)
c.executescript("""CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,
 name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,
 name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');
PRAGMA user_version = 1;""")
parent = 1
for part in key.split('/'):
    c.execute('INSERT OR IGNORE INTO keys(parent, name, fold) VALUES(?, ?, ?)', (parent, part, part.upper()))
    parent = c.execute('SELECT id FROM keys WHERE parent = ? AND fold = ?', (parent, part.upper())).fetchone()[0]
data = int(value).to_bytes(4, 'little') if kind == 'dword' else value.encode() + b'\0'
c.execute('INSERT OR REPLACE INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)',
          (parent, name, name.upper(), 4 if kind == 'dword' else 1, data))
c.commit()
EOF
}

# Starts "program" (arguments passed on) with its output in "x_program_log" (default: the work
# folder's program.log; "x_log" names it for fail), in "ppid", and waits up to 30 s for its main
# window titled with the version (the start timer has then run and made the first selections):
# "window", its position in "wx"/"wy".
x_start_program() {
  local log="${x_program_log:-$work/program.log}"
  x_log="$log"
  "$program" "$@" >>"$log" 2>&1 &
  ppid=$!
  window=""
  for _ in $(seq 300); do
    window=$(x_windows '^KOA Disc Twin [0-9]' | head -1)
    [ -n "$window" ] && break
    kill -0 "$ppid" 2>/dev/null || fail "the program ended at start: $(tail -3 "$log")"
    sleep 0.1
  done
  [ -n "$window" ] || fail "the main window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  wx=$X
  wy=$Y
}

# Closes the main window as a user does and waits up to 60 s for the program to end with exit code 0
# (the leak checker's pass at the end takes seconds of its own on a loaded machine). A user closes it
# once the program's other windows have gone: a message just answered, or a copy window still
# cleaning up after its job, holds the main window modal for a moment and holds back a close sent then.
x_stop_program() {
  local w others=""
  for _ in $(seq 600); do
    others=$(for w in $(x_windows '.'); do [ "$w" = "$window" ] || echo "$w"; done)
    [ -z "$others" ] && break
    sleep 0.1
  done
  [ -z "$others" ] || fail "the window '$(xdotool getwindowname "$(echo "$others" | head -1)")' stayed before the close"
  close_window "$window"
  # A close that came while the program was still starting (a window of its own about to open and
  # hold the main window modal) can be held back: as a user would, it is sent again every 10 s while
  # the main window stays and nothing else is up.
  local next=$((SECONDS + 10))
  for ((end = SECONDS + 60; SECONDS < end; )); do
    kill -0 "$ppid" 2>/dev/null || break
    if ((SECONDS >= next)); then
      next=$((SECONDS + 10))
      others=$(for w in $(x_windows '.'); do [ "$w" = "$window" ] || echo "$w"; done)
      [ -z "$others" ] && x_windows '.' | grep -qx "$window" && { close_window "$window" 2>/dev/null || true; }
    fi
    sleep 0.05
  done
  kill -0 "$ppid" 2>/dev/null && fail "the program did not end after its window was closed"
  wait "$ppid"
  local rc=$?
  ppid=""
  [ "$rc" -eq 0 ] || fail "exit code $rc"
}

# The visible windows of process $2 (default: the program) whose title matches pattern $1. Both must
# hold: xdotool's search takes any one of its conditions by default, and the program's main window
# would then stand in for a window that never came.
x_windows() {
  xdotool search --all --onlyvisible --pid "${2:-$ppid}" --name "$1" 2>/dev/null
}

# A window of the program other than its main window and its two progress windows, the copy job's and
# the open's (so a message or a dialog); empty when there is none.
x_other_window() {
  local w
  for w in $(x_windows '.'); do
    [ "$w" = "$window" ] && continue
    case "$(xdotool getwindowname "$w" 2>/dev/null)" in "Copying process"* | "Opening DVD movie"*) continue ;; esac
    echo "$w"
    return
  done
}
# Such a window, waited for up to $1 tenths of a second; empty when none came.
x_wait_other() {
  local w=""
  for _ in $(seq "$1"); do w=$(x_other_window); [ -n "$w" ] && break; sleep 0.1; done
  echo "$w"
}

# A visible window of the program titled like pattern $1, waited for up to $2 tenths of a second
# (default 150); empty when none came.
x_find_window() {
  local w=""
  for _ in $(seq "${2:-150}"); do
    w=$(x_windows "$1" | head -1)
    [ -n "$w" ] && break
    sleep 0.1
  done
  echo "$w"
}

# A virtual X server on a free display ("xpid"), with DISPLAY set once it answers. Keys do not
# repeat for a minute: on a loaded machine the release of a typed key can come late enough for the
# server to repeat it, and the repeat lands in the window the first press opened.
x_server() {
  Xvfb -displayfd 3 -noreset -ardelay 60000 -screen 0 "${1:-1280x1024x24}" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -1 "$work/display")"
  for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done
}

fail() {
  echo "FAIL: $*"
  # The windows on the screen then, for the record.
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "  window $w: $(xdotool getwindowname "$w" 2>/dev/null)"
  done
  import -window root "$out/failure.png" 2>/dev/null
  # The program's own output (the sanitizers' reports, and what it names on stderr, such as a
  # server it cannot load): in the check's output, and kept beside the screenshots.
  local log="${x_log:-$work/program.log}"
  if [ -s "$log" ]; then
    echo "  the program's output (${log##*/}), last 60 lines:"
    tail -60 "$log" | sed 's/^/    /'
    cp "$log" "$out/program.log" 2>/dev/null
  fi
  exit 1
}
shot() { import -window root "$out/$1.png" 2>/dev/null || true; }
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }

# Waits until window $1 holds the keyboard focus, else fails naming it as $2. Keys go to the window
# that holds the focus. There is no window manager here: a window just mapped or clicked takes the
# focus itself a moment later, once the program has handled the event (slow under the sanitizers on
# two cores), and keys typed before that reach the window below. Where the program has not taken it
# after a while, the check gives the focus as a window manager gives it on a click or a new window,
# and waits again.
x_await_focus() {
  local i
  for i in $(seq 300); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
    if [ $((i % 40)) -eq 0 ]; then xdotool windowfocus "$1" 2>/dev/null || true; fi
    sleep 0.05
  done
  fail "$2 did not take the keyboard focus"
}
# Waits up to 15 s until window $1 is drawn and stays still for a moment: two pictures of it 0.3 s
# apart are the same (a folder tree fills and scrolls to its selection a while after it shows).
x_await_still() {
  local prev="" now geo
  for _ in $(seq 50); do
    geo=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 1
    eval "$geo"
    now=$(import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage rgb:- 2>/dev/null | md5sum)
    [ -n "$prev" ] && [ "$now" = "$prev" ] && return 0
    prev=$now
    sleep 0.3
  done
  return 1
}
# Waits up to $1 seconds (default 30) until the program has nothing left to do: its GUI thread and
# the toolkit's folder reader (which lists a folder tree's folders in the background) are asleep and
# have not woken for a quarter of a second. Input sent before the call has then been handled: the
# GUI thread wakes for it. A still picture alone does not say so, as a GUI thread kept busy does not
# paint. Returns 1 when the program stays busy or has ended.
x_await_idle() {
  "$py" - "$ppid" "${1:-30}" <<'PYEOF'
import os, sys, time
pid, bound = sys.argv[1], float(sys.argv[2])
def sample():
    # Each watched thread's name, state and context switches (a thread that wakes and sleeps again
    # adds one).
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            if tid != pid and name != "QFileInfoGather":
                continue
            state, switches = "?", 0
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                field, value = line.split(":", 1)
                if field == "State":
                    state = value.split()[0]
                elif field.endswith("ctxt_switches"):
                    switches += int(value)
            threads[tid] = (name, state, switches)
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
    return threads
def idle(before, now):
    return before.keys() == now.keys() and all(
        b[1] == "S" and n[1] == "S" and b[2] == n[2] for b, n in zip(before.values(), (now[t] for t in before)))
try:
    end = time.monotonic() + bound
    now = sample()
    while True:
        time.sleep(0.25)
        before, now = now, sample()
        if idle(before, now):
            sys.exit(0)
        if time.monotonic() >= end:
            break
    busy = (f"{n[0]} {n[1]} +{n[2] - before.get(t, n)[2]}" for t, n in now.items())
    print("  still busy (thread, state, wake-ups in the last quarter second): " + ", ".join(busy), file=sys.stderr)
except OSError:
    print("  the program has ended", file=sys.stderr)
sys.exit(1)
PYEOF
}
# Waits until the program is idle (x_await_idle) and window $1 is drawn and stays as it is across a
# further idle moment, else fails naming it as $2.
x_await_rest() {
  local prev="" now geo
  for _ in $(seq 20); do
    x_await_idle || fail "$2: the program stayed busy"
    geo=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || fail "$2 is gone"
    eval "$geo"
    now=$(import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage rgb:- 2>/dev/null | md5sum)
    [ -n "$prev" ] && [ "$now" = "$prev" ] && return 0
    prev=$now
  done
  fail "$2 never came to rest"
}
# Waits until no visible window's name matches $1, else fails with the message $2.
# After the last answer of a copy job: its message goes, and so does the copy window. The window
# stays while the job cleans up after a question asked from it (the temporary files of a cancelled
# burn), and a click, key or close sent to the main window meanwhile meets the modal copy window.
x_await_job_gone() {
  for _ in $(seq 600); do [ -z "$(x_other_window)" ] && break; sleep 0.1; done
  [ -z "$(x_other_window)" ] || fail "the job's message stayed"
  for _ in $(seq 600); do [ -z "$(x_windows '^Copying process')" ] && return 0; sleep 0.1; done
  fail "the copy window stayed after the job's last answer"
}
x_await_gone() {
  for _ in $(seq 300); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.05
  done
  fail "$2"
}

# After a step that opens a DVD: waits for the open-progress window to show (a quick open may end
# before it is seen) and to go. Until then the main window is busy opening; a fixed pause is too
# short on loaded cores, and clicks and keys then reach the progress window instead.
x_await_dvd_open() {
  for _ in $(seq 60); do
    xdotool search --onlyvisible --name '^Opening DVD movie' >/dev/null 2>&1 && break
    sleep 0.05
  done
  x_await_gone '^Opening DVD movie' "the open-progress window stayed"
}

# Asks the window to close as the window manager's close button does (WM_DELETE_WINDOW).
# The helper leaves only after a round trip, once the server has handled the request: with only a
# flush before leaving, a busy server was seen to drop the request with the departing client.
close_window() {
  "$py" - "$1" <<'PYEOF'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),
                                  data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0]))
w.send_event(ev)
d.sync()
d.close()
PYEOF
}

# The text of window $1's page as a user copies it: a mouse drag from just inside the page area's
# top left corner ($2, $3: window-relative) to its bottom right, then Ctrl+C; prints the clipboard's
# text ("" when nothing was copied within a few seconds).
x_copied_text() {
  local w=$1 left=$2 top=$3 WIDTH HEIGHT X Y SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$w")"
  # Each step waits for the toolkit to take the one before: a drag sent at once selects nothing.
  xdotool mousemove $((X + left)) $((Y + top))
  sleep 0.2
  xdotool mousedown 1
  sleep 0.2
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  sleep 0.2
  xdotool mousemove $((X + WIDTH - 20)) $((Y + HEIGHT - 40))
  sleep 0.2
  xdotool mouseup 1
  sleep 0.2
  xdotool key ctrl+c
  "$py" - <<'PYEOF'
import sys, time
from Xlib import X, display
d = display.Display()
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
clip, utf8, prop = (d.intern_atom(n) for n in ("CLIPBOARD", "UTF8_STRING", "KOA_COPIED"))
end = time.time() + 5
while time.time() < end:
    w.convert_selection(clip, utf8, prop, X.CurrentTime)
    d.flush()
    answered = time.time() + 1
    while time.time() < answered:
        if not d.pending_events():
            time.sleep(0.05)
            continue
        e = d.next_event()
        if e.type != X.SelectionNotify:
            continue
        if e.property != X.NONE:
            p = w.get_full_property(prop, X.AnyPropertyType)
            if p and p.value:
                sys.stdout.write(p.value.decode("utf-8", "replace"))
                sys.exit(0)
        break
    time.sleep(0.2)
PYEOF
}

# Fails unless the help viewer's window $1 shows a page holding the text $2, shown as a page and not
# as its HTML source: the page's text as a user copies it (the drag starts right of the contents
# tree, inside the page).
x_expect_help_page() {
  local page=""
  # A drag that a busy viewer took only in part selects part of the page: it is made again, a
  # bounded number of times, until the words are there or the page shows its source.
  for _ in $(seq 5); do
    page=$(x_copied_text "$1" 190 130)
    case "$page" in
    *"<html"* | *"<body"* | *"<h1>"* | *"<li>"* | *"<a href"* | *"$2"*) break ;;
    esac
  done
  case "$page" in
  *"<html"* | *"<body"* | *"<h1>"* | *"<li>"* | *"<a href"*) fail "the help viewer shows the page's HTML source: ${page:0:120}" ;;
  *"$2"*) ;;
  *) fail "the help viewer does not show the page with '$2': '${page:0:160}'" ;;
  esac
}

# Tab walks every control of the main window that takes the keyboard, and each shows that it has the
# focus; pictures of the window at each stop go to "$out/$1-NN.png". Nothing else may move meanwhile
# (a preview stopped). At a stop that marks its control, the pixels that change when the focus comes
# overlap those that change when it leaves; at a stop that shows nothing, the two changes are only the
# marks of the controls before and after it, apart (an edit's blinking caret alone is fewer pixels
# than the least mark counted). The walk goes round until the window looks as it did at the first
# stop, but for such a caret; it fails with fewer than $2 stops (default 10).
x_walk_focus() {
  local k n stops=0 WIDTH HEIGHT X Y SCREEN WINDOW
  pic() { printf '%s/%s-%02d.png' "$out" "$1" "$2"; }
  window_picture() {
    x_await_idle || fail "the main window stayed busy after Tab"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1" 2>/dev/null
  }
  alike() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1)" -le 20 ] 2>/dev/null; }
  changed() { convert "$1" "$2" -compose difference -composite -colorspace Gray -threshold 0 "$3"; }
  rm -f "$out/$1"-*.png
  window_picture "$(pic "$1" 0)"
  for k in $(seq 1 30); do
    xdotool key Tab
    window_picture "$(pic "$1" "$k")"
    if [ "$k" -gt 2 ] && alike "$(pic "$1" 1)" "$(pic "$1" "$k")"; then
      stops=$((k - 1))
      break
    fi
  done
  [ "$stops" -gt 0 ] || fail "Tab did not come round within 30 stops"
  [ "$stops" -ge "${2:-10}" ] || fail "Tab went round $stops controls, fewer than the window has"
  for k in $(seq 1 "$stops"); do
    changed "$(pic "$1" $((k - 1)))" "$(pic "$1" "$k")" "$work/came.png"
    changed "$(pic "$1" "$k")" "$(pic "$1" $((k + 1)))" "$work/left.png"
    n=$(convert "$work/came.png" "$work/left.png" -compose multiply -composite -format '%[fx:round(mean*w*h)]' info:)
    [ "${n:-0}" -ge 20 ] || fail "the focus at Tab stop $k of $stops shows nothing ($(basename "$(pic "$1" "$k")"))"
  done
  echo "focus shown at each of $stops Tab stops"
}

# Covers part of window $1 with a window of a colour nothing of the program shows, uncovers it and
# prints how many milliseconds pass until the program has painted the part again (10000: never
# within 10 s). Without a compositing manager the uncovered part keeps the cover's pixels until the
# program repaints it, which it does from its event loop: a GUI thread asleep repaints nothing.
x_repaint_ms() {
  "$py" - "$1" <<'PYEOF'
import sys, time
from Xlib import X, display
d = display.Display()
s = d.screen()
root = s.root
target = d.create_resource_object('window', int(sys.argv[1]))
g = target.get_geometry()
t = target.translate_coords(root, 0, 0)
x, y = -t.x + 30, -t.y + 40
w, h = max(20, min(200, g.width - 60)), max(20, min(80, g.height - 60))
magenta = s.default_colormap.alloc_color(0xffff, 0, 0xffff).pixel
def covered():
    data = root.get_image(x, y, w, h, X.ZPixmap, 0xffffffff).data
    return sum(1 for i in range(0, len(data) - 3, 4) if data[i] == 255 and data[i + 1] == 0 and data[i + 2] == 255)
cover = root.create_window(x, y, w, h, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                           background_pixel=magenta, override_redirect=1)
cover.map()
d.sync()
end = time.monotonic() + 2
while covered() < w * h and time.monotonic() < end:
    time.sleep(0.01)
cover.unmap()
d.sync()
start = time.monotonic()
ms = 10000
while time.monotonic() - start < 10:
    if covered() == 0:
        ms = int((time.monotonic() - start) * 1000)
        break
    time.sleep(0.005)
cover.destroy()
d.sync()
print(ms)
PYEOF
}
