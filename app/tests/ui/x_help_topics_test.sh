#!/usr/bin/env bash
# Pages of the program's help file opened by help type, as the program's help opens them, in the
# help viewer on a virtual X server; what the viewer shows is read back as a user copies it:
#  - type 1 opens the topic asked for; type 0 drops it and shows the start page;
#  - type 2 without a connection to the online help shows the page "Online help cannot be reached";
#  - each request ends the viewer shown before, and a viewer the user closes leaves no finished
#    process behind.
# Screenshots of each page go to the output folder.
# Usage: x_help_topics_test.sh <help_show_demo> <help file> <output folder>
set -u
program="$1"
help_file="$2"
out="$3"
. "$(dirname "$0")/x_lib.sh"
x_require Xvfb xwininfo xdotool import convert xchm
x_python
[ -f "$help_file" ] || check_missing_tool "the help was not built (chmcmd of fp-utils is not installed)"
x_workdir_with_cleanup
x_server
# Left behind with the screenshots when the check fails.
x_log="$work/viewer.log"

# The demo takes one request a line and answers with the viewer's process id.
coproc demo { "$program" "$help_file" 2>>"$x_log"; }
ppid=$demo_PID

# Asks for help type $1 and topic $2; the viewer's process id in "viewer".
request() {
  echo "$1 $2" >&"${demo[1]}"
  viewer=""
  read -r -t 30 viewer <&"${demo[0]}" || fail "the help request '$1 $2' got no answer"
  [ "${viewer:-0}" != 0 ] || fail "the help request '$1 $2' started no viewer"
}
# Waits until the viewer "viewer" shows a window that is drawn and at rest: its window in
# "help_window".
await_viewer_window() {
  help_window=""
  for _ in $(seq 300); do
    help_window=$(x_windows . "$viewer" | head -1)
    [ -n "$help_window" ] && break
    kill -0 "$viewer" 2>/dev/null || fail "the help viewer ended at start"
    sleep 0.1
  done
  [ -n "$help_window" ] || fail "the help viewer shows no window"
  x_await_still "$help_window" || fail "the help viewer's window did not come to rest"
}
# Help type, topic, the heading of the page that shows, the screenshot's name. The online help's
# address is never reachable from here: type 2 always meets no connection.
cases=(
  "1|::/TwinDisc/region.htm|Region codes|type1-region-topic"
  "1|TwinDisc/dvdnine.htm|Standard and double-layer discs|type1-dvdnine-topic"
  "0|::/TwinDisc/region.htm|KOA Disc Twin Help|type0-start-page"
  "2|::/TwinDisc/region.htm|Online help cannot be reached|type2-no-connection"
)
previous=""
for c in "${cases[@]}"; do
  IFS='|' read -r type topic heading name <<<"$c"
  request "$type" "$topic"
  # One viewer at a time: the one shown before has gone (ended and collected).
  if [ -n "$previous" ]; then
    for _ in $(seq 100); do [ -d "/proc/$previous" ] || break; sleep 0.05; done
    [ -d "/proc/$previous" ] && fail "the viewer shown before is still there ($(cat "/proc/$previous/stat" 2>/dev/null))"
  fi
  await_viewer_window
  x_expect_help_page "$help_window" "$heading"
  shot "$name"
  previous=$viewer
done

# The user closes the viewer: its process goes entirely, not left as a finished child of the program.
close_window "$help_window"
for _ in $(seq 200); do [ -d "/proc/$viewer" ] || break; sleep 0.05; done
[ -d "/proc/$viewer" ] && fail "the closed help viewer was left behind: $(cut -d' ' -f2,3 "/proc/$viewer/stat" 2>/dev/null)"
eval "exec ${demo[1]}>&-"
wait "$ppid" || fail "the demo ended with an error"
ppid=""
echo "ok"
