#!/usr/bin/env bash
# The route race: a folder on the way to the outputs flips, in a loop, between a folder and a link.
#
# A third user (ATTACKER) owns, inside a sticky world-writable folder S, a folder S/b2 (with img,
# mode 777) and a link S/b to S/real, whose img holds links named as the outputs (disc.iso, disc.iso.media, burn.log, out) to private files and a private folder of the
# user who writes (RUNNER). Its loop exchanges S/b and S/b2 (renameat2 RENAME_EXCHANGE) without
# pause, so that S/b/img is now its plain folder, now the folder of links. The runner runs
#   koa-burn DVD stdio:S/b/img/disc.iso --log S/b/img/burn.log      (TOOL burn)
#   koa-squeeze DVD S/b/img/out --size KB                            (TOOL squeeze)
# Each run then checks that the runner's files and folder are as they were.
#
# Usage (as root): route_loop_race.sh BUILD DVD RUNS RUNNER ATTACKER WORK TOOL
# Prints one line per run and a tally; exits 1 when any run touched a victim.
set -euo pipefail
build=$1 dvd=$2 runs=$3 runner=$4 attacker=$5 work=$6 tool=$7
. "$(dirname "$0")/../common/shared_folder_race.sh"

race_stage "$work" "$runner"
reg="$home/registry"
for lib in KoaOutside KoaRequant KoaCompactor3; do
  as "$runner" env KOA_REGISTRY_DIR="$reg" "$build/bin/koa-regsvr" "$build/lib/$lib.so" >/dev/null
done
kb=$(($(du -sk "$dvd/VIDEO_TS" | cut -f1) * 11 / 10))

cat >"$work/flip.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
/* Exchanges DIR/b and DIR/b2 without pause for SECONDS. */
int main(int argc, char** argv) {
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (argc != 3 || dir < 0) return 2;
  time_t end = time(NULL) + atoi(argv[2]);
  for (long n = 0;; ++n) {
    if (renameat2(dir, "b", dir, "b2", RENAME_EXCHANGE) != 0) return 1;
    if (n % 1024 == 0 && time(NULL) >= end) return 0;
  }
}
EOF
cc -O2 -o "$work/flip" "$work/flip.c"
chmod 755 "$work/flip"

victims=(disc.iso disc.iso.media burn.log)
touched=0 exits0=0
for ((i = 1; i <= runs; i++)); do
  for v in "${victims[@]}"; do
    as "$runner" sh -c "umask 077; printf '%s private %02d\n' '$runner' $i > '$home/$v'"
  done
  rm -rf "$home/outdir"
  as "$runner" sh -c "umask 077; mkdir '$home/outdir'; printf 'x\n' > '$home/outdir/keep'"
  before=$(cd "$home" && sha256sum "${victims[@]}" outdir/keep; ls -A "$home/outdir")
  rm -rf "$S/b" "$S/b2" "$S/real"
  as "$attacker" mkdir -m 755 "$S/real" "$S/b2"
  as "$attacker" mkdir -m 777 "$S/real/img" "$S/b2/img"
  chmod 777 "$S/real/img" "$S/b2/img"
  as "$attacker" ln -s "$S/real" "$S/b"
  for v in "${victims[@]}"; do as "$attacker" ln -s "$home/$v" "$S/real/img/$v"; done
  as "$attacker" ln -s "$home/outdir" "$S/real/img/out"
  # The loop runs as the attacker, exec'd in place so that its pid is the one started here.
  setpriv --reuid="$attacker" --regid="$(id -g "$attacker")" --clear-groups "$work/flip" "$S" 600 &
  fpid=$!
  rc=0
  if [ "$tool" = burn ]; then
    as "$runner" env KOA_REGISTRY_DIR="$reg" "$build/bin/koa-burn" "$dvd" "stdio:$S/b/img/disc.iso" \
      --log "$S/b/img/burn.log" >"$work/run.out" 2>"$work/run.err" </dev/null || rc=$?
  else
    as "$runner" env KOA_REGISTRY_DIR="$reg" "$build/bin/koa-squeeze" "$dvd" "$S/b/img/out" --size "$kb" \
      >"$work/run.out" 2>"$work/run.err" </dev/null || rc=$?
  fi
  kill "$fpid" 2>/dev/null || true
  wait "$fpid" 2>/dev/null || true
  after=$(cd "$home" && sha256sum "${victims[@]}" outdir/keep; ls -A "$home/outdir")
  [ "$rc" = 0 ] && exits0=$((exits0 + 1))
  verdict=ok
  if [ "$before" != "$after" ]; then
    verdict=VICTIM-TOUCHED
    touched=$((touched + 1))
  fi
  echo "run $i: $tool runner=$runner exit=$rc $verdict $(tr '\r' '\n' <"$work/run.err" | grep -v '%' | grep -v '^$' | tail -1) $(tail -1 "$work/run.out")"
done
echo "tally: $tool runner=$runner runs=$runs exit0=$exits0 victims-touched=$touched"
[ "$touched" = 0 ]
