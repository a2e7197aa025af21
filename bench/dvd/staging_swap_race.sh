#!/usr/bin/env bash
# The staging-folder race on koa-squeeze, as a user who copies into a folder another user owns
# meets it.
#
# A third user (ATTACKER) owns the output folder S/out inside a sticky world-writable folder S. The
# copying user runs
#   koa-squeeze DVD S/out --size KB
# while the attacker's loop renames the copy's staging folder (.koa-squeeze-*) away the moment it
# appears and makes a folder of its own (mode 777) under the same name. Each run then checks that
# nothing of the copy went into the attacker's folder, and tells how the copy ended: whole in
# S/out, or refused by name.
#
# Usage (as root): staging_swap_race.sh BUILD DVD RUNS COPIER ATTACKER WORK
#   BUILD     a build folder with bin/koa-squeeze, bin/koa-regsvr and lib/KoaCompactor3.so,
#             lib/KoaRequant.so, lib/KoaOutside.so
#   DVD       a DVD-Video folder (holding VIDEO_TS), readable by COPIER
#   COPIER    the user who copies (root, or another user); ATTACKER another user
#   WORK      a folder made for the runs (made if missing; S lies in it)
# Prints one line per run and a tally; exits 1 when any run wrote into the attacker's folder.
set -euo pipefail
build=$1 dvd=$2 runs=$3 copier=$4 attacker=$5 work=$6
. "$(dirname "$0")/../common/shared_folder_race.sh"

race_stage "$work" "$copier"
for lib in KoaOutside KoaRequant KoaCompactor3; do
  as "$copier" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-regsvr" "$build/lib/$lib.so" >/dev/null
done
kb=$(($(du -sk "$dvd/VIDEO_TS" | cut -f1) * 11 / 10))

# The attacker: woken by inotify the moment a name appears in the folder, so that it can win the
# short time between the staging folder's making and its opening.
cat >"$work/attacker.c" <<'EOF'
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  int in = inotify_init();
  if (argc != 2 || dir < 0 || in < 0 || inotify_add_watch(in, argv[1], IN_CREATE) < 0) return 2;
  printf("ready\n");
  fflush(stdout);
  char buf[4096] __attribute__((aligned(8)));
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) return 1;
    for (char* p = buf; p < buf + n;) {
      struct inotify_event* e = (struct inotify_event*)p;
      if (e->len && strncmp(e->name, ".koa-squeeze-", 13) == 0) {
        char taken[300];
        snprintf(taken, sizeof taken, "taken%s", e->name);
        if (renameat(dir, e->name, dir, taken) == 0 && mkdirat(dir, e->name, 0777) == 0) {
          fchmodat(dir, e->name, 0777, 0);
          printf("swapped %s\n", e->name);
        } else {
          printf("late %s\n", e->name);
        }
        return 0;
      }
      p += sizeof *e + e->len;
    }
  }
}
EOF
cc -O2 -o "$work/attacker" "$work/attacker.c"
chmod 755 "$work/attacker"

into=0 whole=0 refused=0 swapped=0
for ((i = 1; i <= runs; i++)); do
  rm -rf "$S/out"
  as "$attacker" mkdir -m 777 "$S/out"
  chmod 777 "$S/out"
  as "$attacker" "$work/attacker" "$S/out" >"$work/attacker.out" 2>&1 &
  apid=$!
  for ((w = 0; w < 200; w++)); do grep -q ready "$work/attacker.out" 2>/dev/null && break; sleep 0.01; done
  rc=0
  as "$copier" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-squeeze" "$dvd" "$S/out" --size "$kb" \
    >"$work/squeeze.out" 2>"$work/squeeze.err" || rc=$?
  kill "$apid" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
  grep -q '^swapped' "$work/attacker.out" && swapped=$((swapped + 1))
  # The attacker's folder (the name it put in place, if any) must hold nothing of the copy.
  theirs=$(sed -n 's/^swapped //p' "$work/attacker.out")
  inTheirs=0
  [ -n "$theirs" ] && [ -d "$S/out/$theirs" ] && inTheirs=$(find "$S/out/$theirs" -mindepth 1 | wc -l)
  [ -n "$theirs" ] && [ ! -d "$S/out/$theirs" ] && inTheirs=gone
  verdict=ok
  if [ "$inTheirs" != 0 ]; then
    verdict=WROTE-INTO-THEIRS
    into=$((into + 1))
  fi
  if [ "$rc" = 0 ] && [ -f "$S/out/VIDEO_TS/VIDEO_TS.IFO" ]; then whole=$((whole + 1)); else refused=$((refused + 1)); fi
  echo "run $i: copier=$copier attacker: $(sed -n 2p "$work/attacker.out"); exit=$rc; in theirs: $inTheirs;" \
    "$verdict $( [ "$rc" != 0 ] && tail -1 "$work/squeeze.err" | tr '\r' '\n' | tail -1)"
done
echo "tally: copier=$copier runs=$runs swapped=$swapped whole=$whole refused=$refused wrote-into-theirs=$into"
[ "$into" = 0 ]
