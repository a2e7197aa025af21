#!/usr/bin/env bash
# The folder-swap race on koa-burn, as a user who burns meets it in a shared folder.
#
# A third user (ATTACKER) owns S/b inside a sticky world-writable folder S, and in it img (mode 777,
# where the burn goes) and mirror, which holds links named disc.iso, disc.iso.media and burn.log to
# files of the user who burns. That user puts a media description in img and runs
#   koa-burn DVD stdio:S/b/img/disc.iso --log S/b/img/burn.log
# while the attacker's loop renames img away and puts a link img -> mirror in its place as soon as
# a file of the burn (disc.iso or its temporary) appears in img. Each run then checks that the
# burning user's files are untouched, that nothing was written into mirror, and where the image went.
#
# Usage (as root): burn_swap_race.sh BUILD DVD RUNS BURNER ATTACKER WORK
#   BUILD     a build folder with bin/koa-burn, bin/koa-regsvr and lib/KoaOutside.so
#   DVD       a DVD-Video folder (holding VIDEO_TS), readable by BURNER
#   BURNER    the user who burns (root, or another user); ATTACKER another user
#   WORK      a folder made for the runs (made if missing; S lies in it)
# Prints one line per run and a tally; exits 1 when any run wrote through the swap.
set -euo pipefail
build=$1 dvd=$2 runs=$3 burner=$4 attacker=$5 work=$6
. "$(dirname "$0")/../common/shared_folder_race.sh"

race_stage "$work" "$burner"
as "$burner" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-regsvr" "$build/lib/KoaOutside.so" >/dev/null

cat >"$work/attacker.py" <<'EOF'
import os, sys, time
b, seconds = sys.argv[1], float(sys.argv[2])
img = os.path.join(b, "img")
end = time.time() + seconds
while time.time() < end:
    try:
        names = os.listdir(img)
    except OSError:
        names = []
    if any(n.startswith("disc.iso") and n != "disc.iso.media" for n in names):
        os.rename(img, os.path.join(b, "img.old"))
        os.symlink("mirror", img)
        print("swapped")
        break
EOF
chmod 644 "$work/attacker.py"

victims=(disc.iso disc.iso.media burn.log)
through=0 exits0=0
for ((i = 1; i <= runs; i++)); do
  # The victims: files of the burning user, private.
  for v in "${victims[@]}"; do
    as "$burner" sh -c "umask 077; printf '%s private %02d\n' '$burner' $i > '$home/$v'"
  done
  before=$(cd "$home" && sha256sum "${victims[@]}")
  # The attacker's folders.
  rm -rf "$S/b"
  as "$attacker" mkdir -m 755 "$S/b"
  as "$attacker" mkdir -m 777 "$S/b/img" "$S/b/mirror"
  chmod 777 "$S/b/img"
  for v in "${victims[@]}"; do as "$attacker" ln -s "$home/$v" "$S/b/mirror/$v"; done
  # The burning user's blank disc.
  as "$burner" sh -c "printf 'profile=0x11\nstate=blank\ncapacity=2298496\n' > '$S/b/img/disc.iso.media'"
  as "$attacker" python3 "$work/attacker.py" "$S/b" 60 >"$work/attacker.out" 2>&1 &
  apid=$!
  rc=0
  as "$burner" env KOA_REGISTRY_DIR="$home/registry" "$build/bin/koa-burn" "$dvd" "stdio:$S/b/img/disc.iso" \
    --log "$S/b/img/burn.log" >"$work/burn.out" 2>"$work/burn.err" || rc=$?
  kill "$apid" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
  after=$(cd "$home" && sha256sum "${victims[@]}")
  swapped=$(grep -c swapped "$work/attacker.out" || true)
  mirror=$(find "$S/b/mirror" -mindepth 1 ! -type l | wc -l)
  changed=$([ "$before" = "$after" ] && echo none || diff <(echo "$before") <(echo "$after") | grep '^>' |
    awk '{print $3}' | tr '\n' ' ')
  links=$(find "$S/b/mirror" -mindepth 1 -type l | wc -l)
  image=$(stat -c %s "$S/b/img.old/disc.iso" 2>/dev/null || stat -c %s "$S/b/img/disc.iso" 2>/dev/null || echo -)
  [ "$rc" = 0 ] && exits0=$((exits0 + 1))
  verdict=ok
  if [ "$changed" != none ] || [ "$mirror" != 0 ] || [ "$links" != 3 ]; then
    verdict=WRITTEN-THROUGH
    through=$((through + 1))
  fi
  echo "run $i: burner=$burner swapped=$swapped exit=$rc victims changed: $changed; new in mirror: $mirror;" \
    "image: $image bytes; $verdict $( [ "$rc" != 0 ] && tail -1 "$work/burn.err")"
done
echo "tally: burner=$burner runs=$runs exit0=$exits0 written-through=$through"
[ "$through" = 0 ]
