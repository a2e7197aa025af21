#!/usr/bin/env bash
# The planted-link race on koa-burn, as a user who burns a folder another user can write to meets it.
#
# A third user (ATTACKER) owns a copy of a DVD folder, S/b/dvd, in a sticky world-writable folder S.
# The burning user (BURNER) keeps a private file (0600, in a 0700 folder) and burns that copy:
#   koa-burn S/b/dvd stdio:HOME/disc.iso
# while the attacker's loop swaps VIDEO_TS/VTS_01_1.VOB, again and again, between the real VOB and
# a link to the private file (renamed over it, so the name is never missing). A check that looks
# at the tree sees either; the image maker, if it reads the tree by name later, may take the link.
# Each run says how koa-burn ended and whether the private file's bytes are in the image.
#
# Usage (as root): burn_tree_race.sh BUILD DVD RUNS BURNER ATTACKER WORK
#   BUILD     a build folder with bin/koa-burn, bin/koa-regsvr and lib/KoaOutside.so
#   DVD       a DVD-Video folder (holding VIDEO_TS) with a VTS_01_1.VOB
#   BURNER    the user who burns (root, or another user); ATTACKER another user
#   WORK      a folder made for the runs (made if missing; S lies in it)
# Prints one line per run and a tally; exits 1 when any image holds the private file.
set -euo pipefail
build=$1 dvd=$2 runs=$3 burner=$4 attacker=$5 work=$6
. "$(dirname "$0")/../common/shared_folder_race.sh"

race_stage "$work" "$burner"
as "$burner" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null
# As large as the VOB, so that the image maker's own checks of the disc's layout take it.
size=$(stat -c %s "$dvd/VIDEO_TS/VTS_01_1.VOB")
as "$burner" sh -c "umask 077; yes 'burner-private-bytes' | head -c $size > '$home/private.vob'"

cat >"$work/attacker.py" <<'PY'
import os, random, sys, time
ts, victim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
vob = os.path.join(ts, "VTS_01_1.VOB")
b = os.path.dirname(os.path.dirname(ts))
keep = os.path.join(b, "keep.vob")  # the real VOB, outside the tree, as are the names made on the way
end = time.time() + seconds
n = 0
while time.time() < end:
    os.symlink(victim, os.path.join(b, "l"))
    os.rename(os.path.join(b, "l"), vob)
    time.sleep(random.random() * 0.002)
    os.link(keep, os.path.join(b, "r"))
    os.rename(os.path.join(b, "r"), vob)
    time.sleep(random.random() * 0.002)
    n += 1
print("swaps", n)
PY
chmod 644 "$work/attacker.py"

refused=0 burnt=0 leaked=0 other=0
for ((i = 1; i <= runs; i++)); do
  rm -rf "$S/b" "$home/disc.iso" "$home/disc.iso.media"
  as "$attacker" mkdir -m 755 "$S/b"
  as "$attacker" cp -r "$dvd" "$S/b/dvd"
  as "$attacker" chmod -R a+rX "$S/b/dvd"
  as "$attacker" ln "$S/b/dvd/VIDEO_TS/VTS_01_1.VOB" "$S/b/keep.vob"
  as "$burner" sh -c "printf 'profile=0x11\nstate=blank\ncapacity=2298496\n' > '$home/disc.iso.media'"
  as "$attacker" python3 "$work/attacker.py" "$S/b/dvd/VIDEO_TS" "$home/private.vob" 120 >"$work/attacker.out" 2>&1 &
  apid=$!
  rc=0
  as "$burner" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-burn" "$S/b/dvd" "stdio:$home/disc.iso" \
    >"$work/burn.out" 2>"$work/burn.err" || rc=$?
  pkill -u "$attacker" -f "$work/attacker.py" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
  inImage=no
  if [ -s "$home/disc.iso" ] && grep -aq 'burner-private-bytes' "$home/disc.iso"; then inImage=yes; fi
  if [ "$inImage" = yes ]; then
    leaked=$((leaked + 1))
  elif [ "$rc" = 0 ]; then
    burnt=$((burnt + 1))
  elif grep -q "another user" "$work/burn.err"; then
    refused=$((refused + 1))
  else
    other=$((other + 1))
  fi
  echo "run $i: exit $rc, private bytes in the image: $inImage, $(head -c 160 "$work/burn.err" | tr '\n' ' ')"
done
echo "runs $runs: burnt clean $burnt, refused (another user's link) $refused, private bytes in the image $leaked, other $other"
[ "$leaked" = 0 ]
