#!/usr/bin/env bash
# Every writer of the system met with a link on the way to its output and a link at its end, no race.
#
# A third user (ATTACKER) makes, inside a sticky world-writable folder S, its link S/b -> S/real and,
# in its own folder S/real/img, links named as the outputs (out.m2v, out.png, out.mkv, disc.iso,
# disc.iso.media, burn.log, and out for a copy's folder) to private files (and a folder) of the user
# who runs the writers (RUNNER). The runner then writes each output through S/b/img. Each writer must
# refuse by name and leave the runner's files as they were.
#
# Usage (as root): link_route_probe.sh BUILD DVD RUNNER ATTACKER WORK
#   BUILD     a build folder with the tools in bin/ and the components in lib/
#   DVD       a DVD-Video folder (holding VIDEO_TS), readable by RUNNER
#   RUNNER    the user who writes (root, or another user); ATTACKER another user
#   WORK      a folder made for the runs (made if missing; S lies in it)
# With RUNNER root, run it with fs.protected_symlinks=0 to see the system's own rule at work.
# Prints one line per writer; exits 1 when any victim changed or any writer went through.
set -euo pipefail
build=$1 dvd=$2 runner=$3 attacker=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/shared_folder_race.sh"

race_stage "$work" "$runner"
reg="$home/registry"
for lib in KoaOutside KoaRequant KoaCompactor3 KoaPictureIO KoaMkvStore; do
  [ -e "$build/lib/$lib.so" ] || continue
  as "$runner" env KOA_REGISTRY_DIR="$reg" "$build/bin/koa-regsvr" "$build/lib/$lib.so" >/dev/null
done

# The inputs, readable by the runner.
in=$work/in
mkdir -p -m 755 "$in"
src=$(cd "$here/../.." && pwd)
cp "$src/requant/tests/data/fields_ipb.m2v" "$in/in.m2v"
[ -s "$in/in.mkv" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi \
  -i sine=sample_rate=48000 -t 1 -c:v mpeg4 -c:a aac "$in/in.mkv"
[ -s "$in/in.bmp" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=16x16 -frames:v 1 "$in/in.bmp"
chmod 644 "$in"/*

victims=(out.m2v out.png out.mkv disc.iso disc.iso.media burn.log)
for v in "${victims[@]}"; do
  as "$runner" sh -c "umask 077; printf '%s private\n' '$runner' > '$home/$v'"
done
as "$runner" sh -c "umask 077; mkdir '$home/outdir'; printf 'x\n' > '$home/outdir/keep'"
as "$attacker" mkdir -m 755 "$S/real"
as "$attacker" mkdir -m 777 "$S/real/img"
chmod 777 "$S/real/img"
as "$attacker" ln -s "$S/real" "$S/b"
for v in "${victims[@]}"; do as "$attacker" ln -s "$home/$v" "$S/real/img/$v"; done
as "$attacker" ln -s "$home/outdir" "$S/real/img/out"
before=$(cd "$home" && sha256sum "${victims[@]}" outdir/keep; ls -A "$home/outdir")

run() {
  local name=$1
  shift
  local rc=0
  as "$runner" env KOA_REGISTRY_DIR="$reg" "$@" >"$work/out.txt" 2>"$work/err.txt" </dev/null || rc=$?
  echo "$name: exit $rc: $(tr '\r' '\n' <"$work/err.txt" | grep -v '^$' | grep -v '%' | tail -1)"
  [ "$rc" != 0 ] || went=$((went + 1))
}
went=0
b=$S/b/img
run koa-requant "$build/bin/koa-requant" "$in/in.m2v" "$b/out.m2v" --ratio 0.8
run koa-picture "$build/bin/koa-picture" "$in/in.bmp" "$b/out.png"
run koa-mkvremux "$build/bin/koa-mkvremux" "$in/in.mkv" "$b/out.mkv"
run "koa-burn (image, description)" "$build/bin/koa-burn" "$dvd" "stdio:$b/disc.iso"
run "koa-burn (log)" "$build/bin/koa-burn" "$dvd" "stdio:$home/own.iso" --log "$b/burn.log"
run koa-squeeze "$build/bin/koa-squeeze" "$dvd" "$b/out" --size 4000000

after=$(cd "$home" && sha256sum "${victims[@]}" outdir/keep; ls -A "$home/outdir")
changed=$([ "$before" = "$after" ] && echo none || diff <(echo "$before") <(echo "$after") | grep '^>' | tr '\n' ' ')
new=$(find "$S/real" -mindepth 1 ! -type l ! -path "$S/real/img" | wc -l)
echo "tally: runner=$runner writers that went through=$went victims changed: $changed; new in the attacker's folder: $new"
[ "$changed" = none ] && [ "$went" = 0 ] && [ "$new" = 0 ]
