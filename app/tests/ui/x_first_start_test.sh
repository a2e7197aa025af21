#!/usr/bin/env bash
# A new user's first start on a virtual X server, driven with real input events: nothing is
# registered, the user browses to the DVD folder the folder dialog proposes (the temporary folder,
# under Videos) and it opens. Run once from the build folder and once
# from an install prefix (cmake --install); once on a registry an earlier build wrote, whose engine
# carries an older ProgID, which the start registers anew; then once more with the component registry
# refusing writes, where the open fails and both the message and stderr name the missing squeeze engine.
# Screenshots of each start go to the output folder.
# Usage: x_first_start_test.sh <program> <output folder> <build folder> <fixture script>
set -u
program="$1"
out="$2"
build="$3"
fixture="$4"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert cmake
x_python
x_workdir_with_cleanup
x_program_home
x_author_dvd "$fixture" "$work/dvd"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed: $(tail -1 "$work/install.log")"
[ -x "$prefix/bin/KoaDiscTwin" ] || fail "the install holds no program"
x_server
# The users' homes lie in a folder of this check's own outside the shared temporary folder (which
# may also hold this build): the folder dialog lists (and watches) every folder on the way to the
# one it starts at, and /tmp can hold hundreds of entries that the tests running beside this one
# keep adding and removing, which keeps the dialog busy relisting it.
homes="$(mktemp -d /var/tmp/koa-first-start.XXXXXX)" || fail "cannot make the users' homes"
trap 'x_cleanup; rm -rf "$homes"' EXIT

# A value of the registry root $1 (HKCR, HKCU), key $2, value $3 ("" the default value).
reg_value() {
  "$py" - "$KOA_REGISTRY_DIR/$1.db" "$2" "$3" <<'PYEOF'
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
engine_clsid='CLSID\{6F0C3E54-8A44-4B0C-9D8E-2C71B4A6E301}\InprocServer32'
# Starts program $1 on registry folder $2 with a new home, and opens the DVD through the source
# list's browse entry and the folder dialog, as a new user does. $3 names the run's screenshots.
first_start() {
  export KOA_REGISTRY_DIR="$2" HOME="$homes/home-$3" XDG_CONFIG_HOME="$homes/home-$3/.config"
  export XDG_DATA_HOME="$homes/home-$3/.local/share"
  mkdir -p "$HOME/Videos"
  dvd="$HOME/Videos/My DVD"
  cp -r "$work/dvd" "$dvd" || fail "$3: the DVD could not be copied into the home"
  : >"$work/$3.log"
  program="$1" x_program_log="$work/$3.log" x_start_program
  x_await_focus "$window" "$3: the main window"
  # Without drives and recent folders entry 1 is the browse entry: its Browse button opens the
  # folder dialog. It starts at the temporary folder, which does not exist before the first copy,
  # so at the nearest folder above it, the videos folder; there the user picks the DVD's folder
  # (Right shows the folder's content, typing its name selects it).
  click 700 47
  local dialog=""
  for _ in $(seq 100); do
    dialog=$(xdotool search --onlyvisible --name '^Browse For Folder' 2>/dev/null | head -1)
    [ -n "$dialog" ] && break
    sleep 0.05
  done
  [ -n "$dialog" ] || fail "$3: the folder dialog did not open"
  x_await_focus "$dialog" "$3: the folder dialog"
  # The tree lists its folders in the background, and a still picture does not say the listing is
  # done: each key waits until the program is idle with the dialog drawn (Right lists the folder's
  # content). The name's keys then reach an idle program within a moment of each other, which
  # type-ahead needs to take them as one name rather than start again at a later key.
  x_await_rest "$dialog" "$3: the folder dialog"
  shot "$3-1-folder-dialog"
  [ -e "$HOME/Videos/KOA Disc Twin" ] && fail "$3: the temporary folder was made before a copy"
  xdotool key Right
  x_await_rest "$dialog" "$3: the folder dialog"
  xdotool type --delay 50 "My DVD"
  x_await_rest "$dialog" "$3: the folder dialog"
  shot "$3-1-folder-chosen"
  xdotool key Return
  x_await_gone '^Browse For Folder' "$3: the folder dialog stayed open"
  x_await_dvd_open
}

# 1. The build folder's program, 2. the installed one: the DVD opens, the servers are registered
#    from the program's own folder, nothing is reported.
for run in build install; do
  if [ "$run" = build ]; then exe="$program"; libs="$build/lib"; else exe="$prefix/bin/KoaDiscTwin"; libs="$prefix/lib/koadisctwin"; fi
  first_start "$exe" "$work/registry-$run" "$run"
  # The open is done once the folder is remembered as the last source; a message instead fails.
  opened=no
  for _ in $(seq 600); do
    msg=$(x_other_window)
    [ -n "$msg" ] && fail "$run: a message came instead of the DVD: '$(xdotool getwindowname "$msg")'"
    [ "$(reg_value HKEY_CURRENT_USER 'Software\KOAHUB\DiscTwin' LastPathSource)" = "$dvd/" ] && { opened=yes; break; }
    sleep 0.1
  done
  [ "$opened" = yes ] || fail "$run: the DVD did not open"
  x_await_gone '^Opening DVD movie' "$run: the open-progress window stayed"
  shot "$run-2-opened"
  registered=$(reg_value HKEY_CLASSES_ROOT "$engine_clsid" "")
  [ "$registered" = "$(readlink -f "$libs/KoaCompactor3.so")" ] || fail "$run: the engine is registered as '$registered'"
  grep -q "KoaDiscTwin:" "$work/$run.log" && fail "$run: the program reported a problem: $(grep KoaDiscTwin: "$work/$run.log")"
  x_stop_program
  echo "$run: DVD opened on the first start; engine registered from $libs"
done

# 3. A registry an earlier build wrote, whose engine class carries a ProgID the library no longer
#    gives: the start registers the engine again under the ProgID it has now.
export KOA_REGISTRY_DIR="$work/registry-build"
"$py" - "$KOA_REGISTRY_DIR/HKEY_CLASSES_ROOT.db" "${engine_clsid%\\*}\\ProgID" <<'PYEOF' || fail "earlier: the ProgID could not be set"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
parent = 1
for part in sys.argv[2].split('\\'):
    parent = c.execute('SELECT id FROM keys WHERE parent = ? AND fold = ?', (parent, part.upper())).fetchone()[0]
old = bytes(c.execute("SELECT data FROM vals WHERE key = ? AND fold = ''", (parent,)).fetchone()[0])
new = old.replace(b'KoaCompactor3.DVDCompactor3.1', b'KoaCompactor3.Earlier.1')
assert new != old
c.execute("UPDATE vals SET data = ? WHERE key = ? AND fold = ''", (new, parent))
c.commit()
PYEOF
[ "$(reg_value HKEY_CLASSES_ROOT "${engine_clsid%\\*}\\ProgID" "")" = KoaCompactor3.Earlier.1 ] || fail "earlier: the ProgID was not set"
x_program_log="$work/earlier.log" x_start_program
progid=$(reg_value HKEY_CLASSES_ROOT "${engine_clsid%\\*}\\ProgID" "")
[ "$progid" = KoaCompactor3.DVDCompactor3.1 ] || fail "earlier: the engine's ProgID is still '$progid'"
x_stop_program
echo "earlier: the engine registered again under its ProgID"

# 4. A registry that refuses the registration: the open fails, and the message and stderr say why.
export KOA_REGISTRY_READONLY=HKCR
first_start "$program" "$work/registry-readonly" readonly
msg=$(x_wait_other 300)
[ -n "$msg" ] || fail "readonly: no message although the engine cannot be loaded"
shot readonly-2-message
grep -q "KoaCompactor3 (the squeeze engine)" "$work/readonly.log" ||
  fail "readonly: stderr does not name the engine: $(cat "$work/readonly.log")"
xdotool key Return
unset KOA_REGISTRY_READONLY
x_stop_program
echo "ok"
