#!/usr/bin/env python3
# One-byte damages of Matroska files made with ffmpeg and mkvmerge, counted by what was damaged and
# by what koa-mkvdump makes of it:
#   damage_kinds.py BUILD_DIR [COUNT] [SEED]      (default 1000 damages, seed 66)
# Sources: H.264 + AAC (ffmpeg, CRC-32 in sized clusters), the same written to a pipe (clusters of
# unknown size, CRC-32), MPEG-4 part 2 + MP3 (mkvmerge, laced), H.264 + AC-3 (mkvmerge), VP8 + Vorbis
# (ffmpeg), FLAC and PCM (mkvmerge, laced), Opus (ffmpeg). Each damage sets one byte, chosen evenly
# among the kinds: a block's time code, track number, flags (lacing bits), lace count or lace sizes,
# a ClusterTimecode, a frame's bytes. A damage is "named" when the dump exits non-zero; a "silent
# loss" when it exits 0 with fewer frames than the clean file; "moved" when it exits 0 with a frame's
# time changed; "bytes" when it exits 0 with a frame's bytes changed only (silent unless a CRC-32
# covers them); "none" when every frame is as it was.
# Needs KOA_REGISTRY_DIR with the servers registered (see koa-regsvr), as the tools do.
import os
import random
import shutil
import subprocess
import sys
import tempfile

from ebml_bytes import vint

build = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 66
dump = os.path.join(build, "bin", "koa-mkvdump")
work = tempfile.mkdtemp(prefix="mkvkinds.")


def run(cmd, stdout=subprocess.PIPE):
    p = subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stdout.decode(errors="replace") if p.stdout else "", p.stderr.decode(errors="replace")


def sources():
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    video = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=10"]
    tone = ["-f", "lavfi", "-i", "sine=d=10:sample_rate=48000:frequency=300"]
    noise = ["-f", "lavfi", "-i", "anoisesrc=d=10:r=44100:a=0.2"]
    x264 = ["-c:v", "libx264", "-g", "25", "-bf", "2"]
    out = {}

    def ffmpeg(name, args):
        out[name] = os.path.join(work, name)
        run(ff + args + [out[name]])
        return out[name]

    def mkvmerge(name, source, hacks=()):
        out[name] = os.path.join(work, name)
        run(["mkvmerge", "-q", *hacks, "-o", out[name], source])
        return out[name]

    ffmpeg("H.264 + AAC (ffmpeg)", video + tone + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "aac", "-f", "matroska"])
    piped = os.path.join(work, "H.264 + AAC, unknown-size clusters (ffmpeg to a pipe)")
    with open(piped, "wb") as f:
        subprocess.run(ff + video + tone + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "aac", "-f", "matroska", "-"],
                       stdout=f, check=False)
    out[os.path.basename(piped)] = piped
    avi = os.path.join(work, "src.avi")
    run(ff + video + noise + ["-map", "0", "-map", "1", "-c:v", "mpeg4", "-vtag", "XVID", "-bf", "2",
                              "-c:a", "libmp3lame", "-b:a", "96k", avi])
    mkvmerge("MPEG-4 part 2 + MP3 (mkvmerge)", avi)
    ac3 = os.path.join(work, "ac3.mkv")
    run(ff + video + tone + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "ac3", ac3])
    mkvmerge("H.264 + AC-3 (mkvmerge)", ac3)
    ffmpeg("VP8 + Vorbis (ffmpeg)", video + tone + ["-map", "0", "-map", "1", "-c:v", "libvpx", "-b:v", "300k",
                                                    "-c:a", "libvorbis", "-ac", "2", "-f", "matroska"])
    flac = os.path.join(work, "flac.mkv")
    run(ff + video + noise + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "flac", flac])
    mkvmerge("H.264 + FLAC (mkvmerge)", flac)
    pcm = os.path.join(work, "pcm.mkv")
    run(ff + video + noise + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "pcm_s16le", pcm])
    mkvmerge("H.264 + PCM (mkvmerge, laced)", pcm)
    ffmpeg("H.264 + Opus (ffmpeg)", video + tone + ["-map", "0", "-map", "1"] + x264 + ["-c:a", "libopus", "-f", "matroska"])
    return out


def element(b, at):
    i, n = vint(b, at, False)
    s, m = vint(b, at + n)
    unknown = s == (1 << (7 * m)) - 1
    return {"at": at, "data": at + n + m, "end": None if unknown else at + n + m + s, "id": i}


SEGMENT_CHILDREN = {0x1F43B675, 0x1C53BB6B, 0x1254C367, 0x1941A469, 0x1043A770, 0x114D9B74, 0x1549A966, 0x1654AE6B}


def clusters(b):
    seg = element(b, element(b, 0)["end"])
    at, out = seg["data"], []
    while at < len(b):
        e = element(b, at)
        if e["end"] is None:  # a cluster of unknown size: up to the next cluster
            nxt = b.find(b"\x1f\x43\xb6\x75", e["data"])
            e["end"] = nxt if nxt > 0 else len(b)
        if e["id"] == 0x1F43B675:
            out.append(e)
        at = e["end"]
    return out


def children(b, e):
    out, at = [], e["data"]
    while at < e["end"]:
        c = element(b, at)
        if c["end"] is None or c["end"] > e["end"]:
            break
        out.append(c)
        at = c["end"]
    return out


# The places of each kind in a file.
def places(b):
    kinds = {k: [] for k in ("block time code", "track number", "flags (lacing bits)", "lace count",
                             "lace sizes", "ClusterTimecode", "frame bytes")}
    for cl in clusters(b):
        for e in children(b, cl):
            if e["id"] == 0xE7:
                kinds["ClusterTimecode"] += range(e["data"], e["end"])
            blocks = [e] if e["id"] == 0xA3 else [x for x in children(b, e) if x["id"] == 0xA1] if e["id"] == 0xA0 else []
            for blk in blocks:
                d = blk["data"]
                kinds["track number"].append(d)
                kinds["block time code"] += [d + 1, d + 2]
                kinds["flags (lacing bits)"].append(d + 3)
                lacing = (b[d + 3] >> 1) & 3
                head = d + 4
                if lacing:
                    kinds["lace count"].append(d + 4)
                    head = d + 5
                    if lacing == 1:
                        for _ in range(b[d + 4]):
                            while b[head] == 0xFF:
                                kinds["lace sizes"].append(head)
                                head += 1
                            kinds["lace sizes"].append(head)
                            head += 1
                    elif lacing == 3:
                        for _ in range(b[d + 4]):
                            n = vint(b, head)[1]
                            kinds["lace sizes"] += range(head, head + n)
                            head += n
                if head < blk["end"]:
                    kinds["frame bytes"] += range(head, blk["end"])
    return {k: v for k, v in kinds.items() if v}


def samples(path):
    rc, out, err = run([dump, path])
    return rc, [tuple(l.split("\t")) for l in out.splitlines() if l.count("\t") == 5], err


def main():
    files = sources()
    rng = random.Random(seed)
    table = {}
    notes = []
    for name, path in sorted(files.items()):
        rc, lines, err = samples(path)
        if rc != 0:
            print(f"false alarm on the clean file {name}: exit {rc}: {err.strip()[:200]}")
    names = sorted(files)
    per_file = count // len(names)
    for fi, name in enumerate(names):
        b = open(files[name], "rb").read()
        _, whole, _ = samples(files[name])
        _, again, _ = samples(files[name])
        paged = set(a[0] for a, c in zip(whole, again) if a[5] != c[5])
        key = lambda l: (l[0], l[1], l[4], "-" if l[0] in paged else l[5])
        keys = set(key(l) for l in whole)
        times = set((l[0], l[1]) for l in whole)
        counts = {}
        for l in whole:
            counts[l[0]] = counts.get(l[0], 0) + 1
        kinds = places(b)
        n = per_file if fi + 1 < len(names) else count - per_file * (len(names) - 1)
        for k in range(n):
            kind = sorted(kinds)[k % len(kinds)]
            at = rng.choice(kinds[kind])
            d = bytearray(b)
            d[at] = rng.choice([v for v in range(256) if v != d[at]])
            p = os.path.join(work, "damaged.mkv")
            open(p, "wb").write(d)
            rc, lines, err = samples(p)
            kept = {}
            for l in lines:
                kept[l[0]] = kept.get(l[0], 0) + 1
            got = set(key(l) for l in lines)
            got_times = set((l[0], l[1]) for l in lines)
            if rc != 0:
                what = "named"
            elif any(kept.get(t, 0) < c for t, c in counts.items()):
                what = "silent loss"
            elif any(x not in got_times for x in times):
                what = "moved"
            elif any(x not in got for x in keys):
                what = "bytes"
            else:
                what = "none"
            row = table.setdefault(kind, {})
            row[what] = row.get(what, 0) + 1
            if what in ("silent loss", "moved"):
                notes.append(f"  {what}: {name}: {kind}: byte {at} {b[at]:02X} -> {d[at]:02X}")
    cols = ["named", "silent loss", "moved", "bytes", "none"]
    print("| damaged | cases | " + " | ".join(cols) + " |")
    print("|---|---|" + "---|" * len(cols))
    total = {c: 0 for c in cols}
    for kind in sorted(table):
        row = table[kind]
        for c in cols:
            total[c] += row.get(c, 0)
        print(f"| {kind} | {sum(row.values())} | " + " | ".join(str(row.get(c, 0)) for c in cols) + " |")
    print(f"| all | {sum(total.values())} | " + " | ".join(str(total[c]) for c in cols) + " |")
    print("\n".join(notes))
    shutil.rmtree(work)


main()
