#!/usr/bin/env python3
# Damaged Matroska files through koa-mkvdump and koa-mkvremux, as tables.
#   damage_table.py BUILD_DIR [RANDOM_COUNT] [SEED]
# Makes its sources in a folder of its own (mkvmerge: MPEG-4 part 2 + laced MP3 in BlockGroups, 1 s
# clusters, and the same in mkvmerge's SimpleBlocks; ffmpeg: H.264 + AAC with CRC-32 elements), then
# 1. damages chosen blocks and elements (lacing header, Block ID and size, a cluster ID into the Tags
#    ID, CRC-32-covered bytes) and prints, per damage: frames kept per track against the undamaged
#    file, exit codes of both tools, the audio frames the remux wrote against a remux of the undamaged
#    file, and the first thing named;
# 2. sets RANDOM_COUNT random bytes (default 200) among the clusters of each source, one a file, and
#    counts the silent losses: a frame of the undamaged file missing from the dump while the dump exits 0.
# With --six in place of RANDOM_COUNT's place (damage_table.py BUILD_DIR --six [RANDOM_COUNT] [SEED]):
# six files of codecs without a sync word, made with ffmpeg and mkvmerge (Opus; Vorbis in Xiph and in
# EBML lacing; PCM; FLAC without CRC-32; H.264 and Opus in BlockGroups), RANDOM_COUNT random bytes set
# in the heads of their blocks (ID, size, track number, time code, flags, lace count and sizes), and
# the same count of silent losses; first every clean file of those codecs and of MPEG-4 part 2, from
# ffmpeg and from mkvmerge, laced and not, is read, and any that is not read with exit 0 is a false
# alarm.
# Needs KOA_REGISTRY_DIR with the servers registered (see koa-regsvr), as the tools do.
import os
import random
import shutil
import subprocess
import sys
import tempfile

from ebml_bytes import vint

build = sys.argv[1]
six = len(sys.argv) > 2 and sys.argv[2] == "--six"
args = sys.argv[3:] if six else sys.argv[2:]
count = int(args[0]) if len(args) > 0 else 200
seed = int(args[1]) if len(args) > 1 else 49
dump = os.path.join(build, "bin", "koa-mkvdump")
remux = os.path.join(build, "bin", "koa-mkvremux")
work = tempfile.mkdtemp(prefix="mkvdamage.")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def sources():
    avi = os.path.join(work, "src.avi")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=20",
         "-f", "lavfi", "-i", "sine=d=20:sample_rate=44100", "-fflags", "+bitexact", "-c:v", "mpeg4", "-vtag",
         "XVID", "-c:a", "libmp3lame", "-b:a", "64k", avi])
    groups = os.path.join(work, "groups.mkv")
    run(["mkvmerge", "-q", "--deterministic", "49", "--engage", "no_simpleblocks", "--cluster-length", "1000ms",
         "-o", groups, avi])
    simple = os.path.join(work, "simple.mkv")
    run(["mkvmerge", "-q", "--deterministic", "49", "--cluster-length", "1000ms", "-o", simple, avi])
    crc = os.path.join(work, "crc.mkv")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=20",
         "-f", "lavfi", "-i", "sine=d=20:sample_rate=48000", "-fflags", "+bitexact", "-c:v", "libx264", "-bf", "2",
         "-g", "25", "-c:a", "aac", "-f", "matroska", crc])
    return groups, simple, crc


def element(b, at):
    i, n = vint(b, at, False)
    s, m = vint(b, at + n)
    return {"at": at, "data": at + n + m, "end": at + n + m + s, "id": i}


def children(b, e):
    out, at = [], e["data"]
    while at < e["end"] and at < len(b):
        out.append(element(b, at))
        at = out[-1]["end"]
    return out


def clusters(b):
    seg = element(b, element(b, 0)["end"])
    return [c for c in children(b, seg) if c["id"] == 0x1F43B675]


def samples(path):
    rc, out, err = run([dump, path])
    lines = [l.split("\t") for l in out.splitlines() if l.count("\t") == 5]
    return rc, lines, err


def per_track(lines):
    tracks = {}
    for l in lines:
        tracks[l[0]] = tracks.get(l[0], 0) + 1
    return tracks


def remux_audio(path):
    out = path + ".remux.mkv"
    rc, so, se = run([remux, path, out])
    audio = None
    for word in so.split():
        if word.startswith("audio="):
            audio = int(word[6:])
    if os.path.exists(out):
        os.remove(out)
    return rc, audio, se


def write(name, data):
    p = os.path.join(work, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def first_named(err):
    for line in err.splitlines():
        if "not carried" in line or "coded silence" in line:
            continue
        return line.split(": ", 2)[-1][:150]
    return "-"


def chosen(groups, simple_path, crc):
    g = bytearray(open(groups, "rb").read())
    m = bytearray(open(simple_path, "rb").read())
    c = bytearray(open(crc, "rb").read())
    gc, mc, cc = clusters(g), clusters(m), clusters(c)
    # An MP3 SimpleBlock with its lace sizes coded, in the middle of mkvmerge's SimpleBlock file.
    msized = next(e for cl in mc[len(mc) // 2:] for e in children(m, cl)
                  if e["id"] == 0xA3 and m[e["data"]] == 0x82 and ((m[e["data"] + 3] >> 1) & 3) in (1, 3))
    mid = gc[len(gc) // 2]
    laced = sized = None
    for ci in range(len(gc) // 2, len(gc)):
        for grp in children(g, gc[ci]):
            if grp["id"] != 0xA0:
                continue
            for blk in children(g, grp):
                if blk["id"] != 0xA1 or g[blk["data"]] != 0x82:
                    continue
                lacing = (g[blk["data"] + 3] >> 1) & 3
                if lacing and laced is None:
                    laced = blk
                if lacing in (1, 3) and sized is None:
                    sized = blk
    simple = [e for e in children(c, cc[len(cc) // 2]) if e["id"] == 0xA3][1]
    flags = laced["data"] + 3

    def edit(src, at, values):
        d = bytearray(src)
        for i, v in enumerate(values):
            d[at + i] = v & 0xFF
        return d

    sflags = sized["data"] + 3
    lacing = (g[sflags] >> 1) & 3
    first_end = sflags + 2
    if lacing == 1:
        while g[first_end] == 0xFF:
            first_end += 1
    else:
        first_end += vint(g, sflags + 2)[1] - 1
    return [
        ("lace count +1", "groups", edit(g, flags + 1, [g[flags + 1] + 1])),
        ("lace count -1", "groups", edit(g, flags + 1, [g[flags + 1] - 1])),
        ("lace count 0xFF", "groups", edit(g, flags + 1, [0xFF])),
        ("lacing bits none", "groups", edit(g, flags, [g[flags] & ~6])),
        ("lacing bits Xiph (fixed where it was Xiph)", "groups",
         edit(g, flags, [(g[flags] & ~6) | (4 if (g[flags] >> 1) & 3 == 1 else 2)])),
        ("lacing bits EBML", "groups", edit(g, flags, [g[flags] | 6])),
        ("first lace size +1", "groups", edit(g, first_end, [g[first_end] + 1])),
        ("Block ID 00", "groups", edit(g, laced["at"], [0])),
        ("Block ID A4 CodecState", "groups", edit(g, laced["at"], [0xA4])),
        ("Block size 1st byte 00", "groups", edit(g, laced["at"] + 1, [0])),
        ("Block ID EC Void", "groups", edit(g, laced["at"], [0xEC])),
        ("Cluster ID -> Tags ID", "groups", edit(g, mid["at"], [0x12, 0x54, 0xC3, 0x67])),
        ("laced SimpleBlock ID -> EC Void", "simple", edit(m, msized["at"], [0xEC])),
        ("laced SimpleBlock lace count +1", "simple", edit(m, msized["data"] + 4, [m[msized["data"] + 4] + 1])),
        ("SimpleBlock ID -> A7 Position", "crc", edit(c, simple["at"], [0xA7])),
        ("SimpleBlock ID -> EC Void", "crc", edit(c, simple["at"], [0xEC])),
        ("payload bit (CRC-32)", "crc", edit(c, simple["data"] + 20, [c[simple["data"] + 20] ^ 1])),
        ("block time code bit (CRC-32)", "crc", edit(c, simple["data"] + 2, [c[simple["data"] + 2] ^ 1])),
        ("Cluster ID -> Tags ID (CRC)", "crc", edit(c, cc[len(cc) // 2]["at"], [0x12, 0x54, 0xC3, 0x67])),
    ]


# Where the blocks' heads are: element ID and size, track, time code, flags, lace count and sizes.
def block_heads(b):
    heads = []
    for cl in clusters(b):
        for e in children(b, cl):
            blocks = [e] if e["id"] == 0xA3 else [x for x in children(b, e) if x["id"] == 0xA1] if e["id"] == 0xA0 else []
            for blk in blocks:
                flags = blk["data"] + 3
                n = flags + 1 - blk["at"]
                if (b[flags] >> 1) & 3:
                    n += 1 + (b[flags + 1] if (b[flags] >> 1) & 3 != 2 else 0)
                heads.append((blk["at"], n))
    return heads



def main():
    groups, simple, crc = sources()
    clean = {}
    for name, path in (("groups", groups), ("simple", simple), ("crc", crc)):
        rc, lines, err = samples(path)
        rrc, audio, rerr = remux_audio(path)
        clean[name] = (lines, audio)
        print(f"clean {name}: dump exit {rc}, frames {per_track(lines)}, remux exit {rrc}, audio written {audio}")
    print()
    print("| damage | frames kept per track | dump exit | remux exit | remux audio frames (clean) | first thing named |")
    print("|---|---|---|---|---|---|")
    for i, (name, src, data) in enumerate(chosen(groups, simple, crc)):
        p = write(f"case{i}.mkv", data)
        rc, lines, err = samples(p)
        rrc, audio, rerr = remux_audio(p)
        whole, clean_audio = clean[src]
        kept = per_track(lines)
        total = per_track(whole)
        kept_words = ", ".join(f"{t}: {kept.get(t, 0)}/{n}" for t, n in sorted(total.items()))
        print(f"| {name} | {kept_words} | {rc} | {rrc} | {audio} ({clean_audio}) | {first_named(err)} |")
    print()
    rng = random.Random(seed)

    for where in ("anywhere among the clusters", "in a block's head"):
        for src, path in (("groups", groups), ("simple", simple), ("crc", crc)):
            b = open(path, "rb").read()
            start = clusters(b)[0]["at"]
            heads = block_heads(b)
            whole = clean[src][0]
            keys = set((l[0], l[1], l[4], l[5]) for l in whole)
            counts = per_track(whole)
            silent = named = nothing = changed_silent = moved = 0
            for k in range(count):
                d = bytearray(b)
                if where.startswith("anywhere"):
                    at = rng.randrange(start, len(d))
                else:
                    h, n = rng.choice(heads)
                    at = h + rng.randrange(n)
                d[at] = rng.choice([v for v in range(256) if v != d[at]])
                p = write(f"rand_{src}.mkv", d)
                rc, lines, err = samples(p)
                got = set((l[0], l[1], l[4], l[5]) for l in lines)
                got_times = set((l[0], l[1]) for l in lines)
                kept = per_track(lines)
                fewer = any(kept.get(t, 0) < n for t, n in counts.items())
                if rc != 0:
                    named += 1
                elif fewer:
                    silent += 1
                    print(f"  silent loss: {src} byte {at} -> {d[at]:02X}: {kept} of {counts}")
                elif any((x[0], x[1]) not in got_times for x in keys):
                    moved += 1
                elif any(x not in got for x in keys):
                    changed_silent += 1
                else:
                    nothing += 1
            print(f"{src}, {count} one-byte damages {where}: {named} named (exit non-zero), {silent} silent losses "
                  f"(fewer frames, exit 0), {moved} with a frame's time changed (exit 0), {changed_silent} with "
                  f"frames changed in their bytes only (exit 0), {nothing} with every frame as it was")
    shutil.rmtree(work)


def six_sources():
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    video = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=12"]
    noise = ["-f", "lavfi", "-i", "anoisesrc=d=12:r=48000:a=0.2"]
    tone = ["-f", "lavfi", "-i", "sine=d=12:sample_rate=44100:frequency=300"]
    x264 = ["-c:v", "libx264", "-g", "25", "-bf", "2"]
    made = {}

    def ffmpeg(name, args):
        made[name] = os.path.join(work, name)
        run(ff + args + [made[name]])
        return made[name]

    def mkvmerge(name, source, hacks=()):
        made[name] = os.path.join(work, name)
        run(["mkvmerge", "-q", *hacks, "-o", made[name], source])
        return made[name]

    opus = ffmpeg("ff_opus.mkv", video + noise + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "libopus", "-b:a", "64k"])
    vorbis = ffmpeg("ff_vorbis.mkv", video + tone + ["-map", "0", "-map", "1"] + x264 +
                    ["-c:a", "libvorbis", "-q:a", "3", "-ac", "2"])
    pcm = ffmpeg("ff_pcm.mkv", video + noise + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "pcm_s16le", "-ac", "2"])
    flac = ffmpeg("ff_flac.mkv", video + noise + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "flac"])
    mpeg4 = ffmpeg("ff_mpeg4.mkv", video + tone + ["-map", "0", "-map", "1", "-c:v", "mpeg4", "-bf", "2",
                                                 "-c:a", "libvorbis", "-ac", "2"])
    avi = ffmpeg("ff_mpeg4.avi", video + ["-c:v", "mpeg4", "-vtag", "XVID", "-bf", "2"])
    mkvmerge("mm_mpeg4.mkv", avi)
    for name, src in (("opus", opus), ("vorbis", vorbis), ("pcm", pcm), ("flac", flac), ("mpeg4", mpeg4)):
        mkvmerge(f"mm_{name}_unlaced.mkv", src, ["--disable-lacing"])
    mkvmerge("mm_vorbis_ebml.mkv", vorbis, ["--engage", "lacing_ebml"])
    damaged = {
        "Opus (mkvmerge, laced)": mkvmerge("mm_opus.mkv", opus),
        "Vorbis, Xiph lacing (mkvmerge)": mkvmerge("mm_vorbis.mkv", vorbis),
        "Vorbis, EBML lacing (mkvmerge)": made["mm_vorbis_ebml.mkv"],
        "PCM (mkvmerge, fixed lacing)": mkvmerge("mm_pcm.mkv", pcm),
        "FLAC (mkvmerge, no CRC-32)": mkvmerge("mm_flac.mkv", flac),
        "H.264 + Opus in BlockGroups (mkvmerge)": mkvmerge("mm_groups.mkv", opus, ["--engage", "no_simpleblocks"]),
    }
    return made, damaged


def six_main():
    made, damaged = six_sources()
    alarms = 0
    for name, path in sorted(made.items()):
        if not path.endswith(".mkv"):
            continue
        rc, lines, err = samples(path)
        if rc != 0:
            alarms += 1
            print(f"  false alarm: {name}: exit {rc}: {first_named(err)}")
    print(f"clean files read: {sum(p.endswith('.mkv') for p in made.values())}, false alarms: {alarms}")
    rng = random.Random(seed)
    print("| file | damages | named (exit non-zero) | silent losses | time changed, exit 0 | bytes changed only, exit 0 | every frame as it was |")
    print("|---|---|---|---|---|---|---|")
    for name, path in damaged.items():
        b = open(path, "rb").read()
        rc, whole, err = samples(path)
        # Tracks handed out as Ogg pages (Vorbis) get a new stream serial number each run: their bytes
        # are compared by size alone.
        rc, again, err = samples(path)
        paged = set(a[0] for a, b in zip(whole, again) if a[5] != b[5])
        key = lambda l: (l[0], l[1], l[4], "-" if l[0] in paged else l[5])
        keys = set(key(l) for l in whole)
        times = set((l[0], l[1]) for l in whole)
        counts = per_track(whole)
        heads = block_heads(b)
        named = silent = moved = changed = nothing = 0
        for k in range(count):
            d = bytearray(b)
            h, n = rng.choice(heads)
            at = h + rng.randrange(n)
            d[at] = rng.choice([v for v in range(256) if v != d[at]])
            p = write("six.mkv", d)
            rc, lines, err = samples(p)
            kept = per_track(lines)
            got = set(key(l) for l in lines)
            got_times = set((l[0], l[1]) for l in lines)
            if rc != 0:
                named += 1
            elif any(kept.get(t, 0) < c for t, c in counts.items()):
                silent += 1
                print(f"  silent loss: {name}: byte {at} {b[at]:02X} -> {d[at]:02X}: {kept} of {counts}")
            elif any(x not in got_times for x in times):
                moved += 1
                tracks = sorted(set(x[0] for x in times if x not in got_times))
                print(f"  time changed, exit 0: {name}: byte {at} {b[at]:02X} -> {d[at]:02X}: track {', '.join(tracks)}")
            elif any(x not in got for x in keys):
                changed += 1
                print(f"  changed, exit 0: {name}: byte {at} {b[at]:02X} -> {d[at]:02X}")
            else:
                nothing += 1
        print(f"| {name} | {count} | {named} | {silent} | {moved} | {changed} | {nothing} |")
    shutil.rmtree(work)


six_main() if six else main()
