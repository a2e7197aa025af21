#!/usr/bin/env python3
# What koa-mkvdump and koa-mkvremux say about a corpus of clean and damaged Matroska files, one file of
# output per case, so that two builds can be compared with `diff -r`:
#   walk_outputs.py make CORPUS [PER_KIND] [SEED]
#     makes the clean sources with ffmpeg and mkvmerge in CORPUS/src (unless it is there) and the list
#     of damaged cases (CORPUS/cases.txt: name, source, edits); a damaged file is made from its source
#     when it is run.
#   walk_outputs.py run BUILD_DIR CORPUS OUT [JOBS]
#     runs the tools of BUILD_DIR on every case (koa-mkvdump --tracks, koa-mkvdump, koa-mkvremux);
#     OUT/<case>.txt holds, per run, the exit code, stdout and stderr (the remux's wall time "seconds=S"
#     as "seconds=-", ffmpeg's object addresses as "0x-", the MD5 of Vorbis samples as "-": they differ
#     from run to run; the copy the remux writes is not compared: it carries fresh UIDs and a date).
#   walk_outputs.py recheck BUILD_A BUILD_B CORPUS OUT_A OUT_B [TIMES]
#     runs the cases whose outputs differ again, TIMES times with each build, and tells the differences
#     that are the builds' from the answers that vary from run to run whichever build gives them.
# Compare two builds: run A into OUT_A, run B into OUT_B, then recheck (or `diff -r OUT_A OUT_B`).
# Sources: MPEG-4 part 2 + MP3 (mkvmerge, BlockGroups and SimpleBlocks), H.264 + AAC with CRC-32 elements
# (ffmpeg), Opus, Vorbis (Xiph and EBML lacing), PCM, FLAC, MPEG-4 part 2 + Vorbis from ffmpeg and from
# mkvmerge laced and not, H.264 + AC-3 + Opus + SRT (mkvmerge), MPEG-2 + MP2 (ffmpeg), VP9 + Opus WebM,
# and a file written to a pipe (clusters of unknown size). Cases per source: the clean file; files cut
# short; one-byte damages in block heads, anywhere among the clusters and in the elements before them;
# element sizes; block and cluster IDs; track numbers; lacing bits and lace counts.
# The servers are registered in a registry folder of the run's own (koa-regsvr), as the tools need.
import os
import random
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from ebml_bytes import vint


def run(cmd, env=None, timeout=600):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def element(b, at):
    i, n = vint(b, at, False)
    s, m = vint(b, at + n)
    unknown = s == (1 << (7 * m)) - 1
    return {"at": at, "data": at + n + m, "end": len(b) if unknown else at + n + m + s, "id": i,
            "size_at": at + n}


def children(b, e):
    out, at = [], e["data"]
    while at < min(e["end"], len(b)) - 2:
        out.append(element(b, at))
        if out[-1]["end"] <= at:
            break
        at = out[-1]["end"]
    return out


def segment(b):
    return element(b, element(b, 0)["end"])


def clusters(b):
    return [c for c in children(b, segment(b)) if c["id"] == 0x1F43B675]


def blocks(b):
    out = []
    for cl in clusters(b):
        for e in children(b, cl):
            if e["id"] == 0xA3:
                out.append(e)
            elif e["id"] == 0xA0:
                out += [x for x in children(b, e) if x["id"] == 0xA1]
    return [x for x in out if x["end"] <= len(b)]


def head_length(b, blk):
    flags = blk["data"] + 3
    n = flags + 1 - blk["at"]
    if (b[flags] >> 1) & 3:
        n += 1 + (b[flags + 1] if (b[flags] >> 1) & 3 != 2 else 0)
    return min(n, blk["end"] - blk["at"])


def make_sources(src):
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    video = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=12"]
    noise = ["-f", "lavfi", "-i", "anoisesrc=d=12:r=48000:a=0.2"]
    tone = ["-f", "lavfi", "-i", "sine=d=12:sample_rate=44100:frequency=300"]
    x264 = ["-c:v", "libx264", "-g", "25", "-bf", "2"]
    both = ["-map", "0", "-map", "1"]
    p = lambda name: os.path.join(src, name)

    def ffmpeg(name, args):
        rc, _, err = run(ff + args + [p(name)])
        assert rc == 0, err

    def mkvmerge(name, *args):
        rc, out, err = run(["mkvmerge", "-q", "--deterministic", "59", "-o", p(name), *args])
        assert rc in (0, 1), out + err

    ffmpeg("src.avi", ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=12", "-f", "lavfi", "-i",
                       "sine=d=12:sample_rate=44100", "-fflags", "+bitexact", "-c:v", "mpeg4", "-vtag", "XVID",
                       "-c:a", "libmp3lame", "-b:a", "64k"])
    mkvmerge("mm_mp3_groups.mkv", "--engage", "no_simpleblocks", "--cluster-length", "1000ms", p("src.avi"))
    mkvmerge("mm_mp3_simple.mkv", "--cluster-length", "1000ms", p("src.avi"))
    ffmpeg("ff_aac_crc.mkv", video + ["-f", "lavfi", "-i", "sine=d=12:sample_rate=48000", "-fflags", "+bitexact"] +
           x264 + ["-c:a", "aac", "-f", "matroska"])
    ffmpeg("ff_opus.mkv", video + noise + both + x264 + ["-c:a", "libopus", "-b:a", "64k"])
    ffmpeg("ff_vorbis.mkv", video + tone + both + x264 + ["-c:a", "libvorbis", "-q:a", "3", "-ac", "2"])
    ffmpeg("ff_pcm.mkv", video + noise + both + x264 + ["-c:a", "pcm_s16le", "-ac", "2"])
    ffmpeg("ff_flac.mkv", video + noise + both + x264 + ["-c:a", "flac"])
    ffmpeg("ff_mpeg4.mkv", video + tone + both + ["-c:v", "mpeg4", "-bf", "2", "-c:a", "libvorbis", "-ac", "2"])
    ffmpeg("ff_mpeg4.avi", video + ["-c:v", "mpeg4", "-vtag", "XVID", "-bf", "2"])
    ffmpeg("ff_mpeg2_mp2.mkv", video + tone + both + ["-c:v", "mpeg2video", "-c:a", "mp2"])
    ffmpeg("ff_vp9_opus.webm", ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:d=6", "-f", "lavfi", "-i",
                                "anoisesrc=d=6:r=48000:a=0.2", "-map", "0", "-map", "1", "-c:v", "libvpx-vp9",
                                "-deadline", "realtime", "-c:a", "libopus"])
    ffmpeg("ac3.mka", tone + ["-c:a", "ac3"])
    with open(p("subs.srt"), "w") as f:
        for i in range(6):
            f.write(f"{i + 1}\n00:00:0{2 * i},000 --> 00:00:0{2 * i + 1},500\nline {i + 1}\n\n")
    mkvmerge("mm_mpeg4_avi.mkv", p("ff_mpeg4.avi"))
    for name in ("opus", "vorbis", "pcm", "flac", "mpeg4"):
        mkvmerge(f"mm_{name}_unlaced.mkv", "--disable-lacing", p(f"ff_{name}.mkv"))
        mkvmerge(f"mm_{name}.mkv", p(f"ff_{name}.mkv"))
    mkvmerge("mm_vorbis_ebml.mkv", "--engage", "lacing_ebml", p("ff_vorbis.mkv"))
    mkvmerge("mm_opus_groups.mkv", "--engage", "no_simpleblocks", p("ff_opus.mkv"))
    mkvmerge("mm_ac3_opus_srt.mkv", p("ff_opus.mkv"), p("ac3.mka"), p("subs.srt"))
    # Written to a pipe: the segment and its clusters are left open (unknown sizes).
    with open(p("ff_pipe.mkv"), "wb") as f:
        r = subprocess.run(ff + video + noise + both + x264 + ["-c:a", "libopus", "-f", "matroska", "-"],
                           stdout=f, stderr=subprocess.PIPE)
        assert r.returncode == 0, r.stderr
    for name in ("src.avi", "ff_mpeg4.avi", "ac3.mka", "subs.srt"):
        os.remove(p(name))


def cases_of(name, b, per, rng):
    out = [(f"{name}.clean", [])]
    other = lambda v: rng.choice([x for x in range(256) if x != v])
    add = lambda kind, k, edits: out.append((f"{name}.{kind}.{k:03d}", edits))
    try:
        cl = clusters(b)
        bl = blocks(b)
    except IndexError:
        cl, bl = [], []
    first = cl[0]["at"] if cl else len(b) // 4
    for k, at in enumerate(sorted(set([7, 40, first - 3, first + 5, len(b) - 1] +
                                      [rng.randrange(first, len(b)) for _ in range(per // 4)]))):
        add("cut", k, [("cut", at)])
    for k in range(per):
        at = rng.randrange(first, len(b))
        add("any", k, [("set", at, other(b[at]))])
    for k in range(per // 4):
        at = rng.randrange(0, first)
        add("head", k, [("set", at, other(b[at]))])
    if not bl:
        return out
    for k in range(per * 2):
        blk = rng.choice(bl)
        at = blk["at"] + rng.randrange(head_length(b, blk))
        add("block", k, [("set", at, other(b[at]))])
    for k in range(per // 2):  # sizes of blocks, groups and clusters
        e = rng.choice(bl + cl)
        at = e["size_at"] + rng.randrange(vint(b, e["size_at"])[1])
        add("size", k, [("set", at, rng.choice([b[at] + 1, b[at] - 1, other(b[at])]) & 0xFF)])
    numbers = sorted(set(b[x["data"]] for x in bl))
    for k in range(per // 2):  # track numbers: none that reads, another track, one the file lacks
        blk = rng.choice(bl)
        add("track", k, [("set", blk["data"], rng.choice([0x00, 0x80, 0x9F, 0x40, 0x7F] + numbers))])
    for k in range(per // 2):  # lacing bits and lace counts
        blk = rng.choice(bl)
        flags = blk["data"] + 3
        if k % 2 == 0:
            add("lace", k, [("set", flags, (b[flags] & ~6) | (2 * rng.randrange(4)))])
        else:
            add("lace", k, [("set", flags + 1, (b[flags + 1] + rng.choice([1, -1, 2])) & 0xFF)])
    for k in range(per // 2):  # block and cluster IDs damaged into others
        e = rng.choice(bl + cl[1:] if len(cl) > 1 else bl)
        if e["id"] == 0x1F43B675:
            ids = [[0x12, 0x54, 0xC3, 0x67], [0x00], [0x1F, 0x43, 0xB6, 0x76], [0x1C, 0x53, 0xBB, 0x6B]]
        else:
            ids = [[0x00], [0xEC], [0xA4], [0xA7], [0xFB], [0xBF], [0x48], [0xA0], [0xE7], [0x1A]]
        new = rng.choice(ids)
        add("id", k, [("set", e["at"] + i, v) for i, v in enumerate(new)])
    # Sizes of the segment's other elements and of the masters inside them (no random draws here, so
    # the cases above stay as they were).
    k = 0
    for e in [x for x in children(b, segment(b)) if x["id"] != 0x1F43B675]:
        for x in [e] + [c for c in children(b, e) if c["end"] <= e["end"]][:2]:
            last = x["data"] - 1
            for v in ((b[last] + 1) & 0xFF, (b[last] + 0x10) & 0xFF):
                add("hsize", k, [("set", last, v)])
                k += 1
    return out


def make(corpus, per, seed):
    src = os.path.join(corpus, "src")
    if not os.path.isdir(src):  # sources made once (encoders and noise differ from run to run)
        os.makedirs(src)
        make_sources(src)
    rng = random.Random(seed)
    with open(os.path.join(corpus, "cases.txt"), "w") as f:
        for name in sorted(n for n in os.listdir(src) if n.endswith((".mkv", ".webm"))):
            b = open(os.path.join(src, name), "rb").read()
            for case, edits in cases_of(name, b, per, rng):
                words = " ".join(f"{e[0]}:{e[1]}" + (f":{e[2]}" if len(e) > 2 else "") for e in edits)
                f.write(f"{case}\t{name}\t{words}\n")


def damaged(src_path, edits, path):
    d = bytearray(open(src_path, "rb").read())
    for e in edits.split():
        kind, at, *v = e.split(":")
        if kind == "cut":
            del d[int(at):]
        else:
            d[int(at)] = int(v[0])
    with open(path, "wb") as f:
        f.write(d)


def normalized(text, paged):
    # ffmpeg's decoders name themselves by address; a Vorbis track's Ogg pages carry a serial number
    # drawn afresh each run, so its samples' MD5 is left out (their sizes and times stay).
    text = re.sub(r"@ 0x[0-9a-f]+\]", "@ 0x-]", text)
    lines = []
    for line in text.split("\n"):
        f = line.split("\t")
        if len(f) == 6 and f[0] in paged:
            line = "\t".join(f[:5] + ["-"])
        lines.append(line)
    return "\n".join(lines)


def tool_outputs(tools, env, path, out):
    rc, so, se = run([tools["dump"], path, "--tracks"], env)
    text = [f"koa-mkvdump --tracks exit {rc}", "stdout:", so, "stderr:", se]
    paged = set(l.split("\t")[0] for l in so.splitlines() if l.count("\t") == 3 and l.split("\t")[2] == "A_VORBIS")
    rc, so, se = run([tools["dump"], path], env)
    text += [f"koa-mkvdump exit {rc}", "stdout:", so, "stderr:", se]
    rc, so, se = run([tools["remux"], path, out], env)
    so = re.sub(r"seconds=[0-9.]+", "seconds=-", so)
    text += [f"koa-mkvremux exit {rc}", "stdout:", so, "stderr:", se]
    if os.path.exists(out):
        os.remove(out)
    return normalized("\n".join(text) + "\n", paged)


def case_file(corpus, work, line):
    case, source, edits = (line.rstrip("\n").split("\t") + [""])[:3]
    ext = os.path.splitext(source)[1]
    path = os.path.join(work, case + ext)
    damaged(os.path.join(corpus, "src", source), edits, path)
    return case, source, edits, path, os.path.join(work, case + ".out" + ext)


def run_case(tools, env, corpus, work, line):
    case, source, edits, path, out = case_file(corpus, work, line)
    text = f"case {case}: {source} {edits}\n" + tool_outputs(tools, env, path, out)
    os.remove(path)
    return case, text.replace(work, "WORK")


def setup(builds, corpus):
    work = os.path.join(os.path.abspath(corpus), f"work.{os.getpid()}")  # printed as WORK: runs may overlap
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out = []
    for i, build in enumerate(builds):
        env = dict(os.environ, KOA_REGISTRY_DIR=os.path.join(work, f"registry{i}"))
        os.makedirs(env["KOA_REGISTRY_DIR"])
        for lib in ("KoaOutside.so", "KoaMkvStore.so"):
            rc, so, se = run([os.path.join(build, "bin", "koa-regsvr"), os.path.join(build, "lib", lib)], env)
            assert rc == 0, se
        tools = {"dump": os.path.join(build, "bin", "koa-mkvdump"), "remux": os.path.join(build, "bin", "koa-mkvremux")}
        out.append((tools, env))
    return work, out


def run_all(build, corpus, outdir, jobs):
    work, [(tools, env)] = setup([build], corpus)
    os.makedirs(outdir, exist_ok=True)
    lines = open(os.path.join(corpus, "cases.txt")).readlines()
    with ThreadPoolExecutor(jobs) as pool:
        for case, text in pool.map(lambda l: run_case(tools, env, corpus, work, l), lines):
            with open(os.path.join(outdir, case + ".txt"), "w") as f:
                f.write(text)
    shutil.rmtree(work)
    print(f"{len(lines)} cases run into {outdir}")


# The three runs of a case's output (koa-mkvdump --tracks, koa-mkvdump, koa-mkvremux), apart.
def runs_of(text):
    return tuple(re.split(r"\n(?=koa-mkv(?:dump|remux)(?: --tracks)? exit )", text))


# The cases whose outputs differ between OUT_A and OUT_B are run again TIMES times with each build: a
# difference is real when, for one of the tool runs, build B says something build A never said in any run
# (or the other way round); otherwise the tools answer that file differently from run to run whichever
# build it is.
def recheck(build_a, build_b, corpus, out_a, out_b, times):
    work, tools = setup([build_a, build_b], corpus)
    lines = {l.split("\t")[0]: l for l in open(os.path.join(corpus, "cases.txt"))}
    same = differ = 0
    real = []
    for case in sorted(lines):
        a = open(os.path.join(out_a, case + ".txt")).read()
        b = open(os.path.join(out_b, case + ".txt")).read()
        if a == b:
            same += 1
            continue
        differ += 1
        _, source, edits, path, out = case_file(corpus, work, lines[case])
        head = f"case {case}: {source} {edits}\n"
        seen = [[{r} for r in runs_of(a)], [{r} for r in runs_of(b)]]
        for _ in range(times):
            for i, (t, env) in enumerate(tools):
                for k, r in enumerate(runs_of((head + tool_outputs(t, env, path, out)).replace(work, "WORK"))):
                    seen[i][k].add(r)
        os.remove(path)
        answers = [len(x) for x in seen[0]]
        if seen[0] != seen[1]:
            real.append(case)
            print(f"differs: {case}: answers per run, A {answers}, B {[len(x) for x in seen[1]]}")
        else:
            print(f"varies from run to run with either build: {case} (answers per run: {answers})")
    shutil.rmtree(work)
    print(f"{same + differ} cases compared: {same} identical, {differ - len(real)} that vary from run to run "
          f"with either build (the same answers from both), {len(real)} that differ")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 40, int(sys.argv[4]) if len(sys.argv) > 4 else 59)
    elif len(sys.argv) >= 5 and sys.argv[1] == "run":
        run_all(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 4)
    elif len(sys.argv) >= 7 and sys.argv[1] == "recheck":
        recheck(*sys.argv[2:7], int(sys.argv[7]) if len(sys.argv) > 7 else 6)
    else:
        sys.exit("usage: walk_outputs.py make CORPUS [PER_KIND] [SEED] | run BUILD CORPUS OUT [JOBS] |\n"
                 "       recheck BUILD_A BUILD_B CORPUS OUT_A OUT_B [TIMES]")
