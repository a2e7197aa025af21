#!/usr/bin/env python3
# A file whose damage walk must stay linear, and the time koa-mkvdump takes on it:
#   walk_linear.py BUILD_DIR [N ...]      (default N: 80000 800000)
# One cluster of known size holding an element of a foreign ID (0x80), then N empty SimpleBlocks of
# track 1 (PCM audio), then 3 bytes that are no element: every SimpleBlock ID is a place the rest of the cluster
# could start again, and a walk that reads on to the cluster's end from each of them takes time
# quadratic in N. Prints N, the file's size, the exit code and the wall and CPU seconds of the dump.
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time


def el(id_bytes, payload):
    return id_bytes + bytes([0x01]) + len(payload).to_bytes(7, "big") + payload


def uint(id_bytes, v):
    return el(id_bytes, v.to_bytes(8, "big"))


def make(path, n):
    header = el(b"\x1a\x45\xdf\xa3", uint(b"\x42\x86", 1) + el(b"\x42\x82", b"matroska") + uint(b"\x42\x87", 4))
    track = el(b"\xae", uint(b"\xd7", 1) + uint(b"\x83", 2) + el(b"\x86", b"A_PCM/INT/LIT") +
               el(b"\xe1", el(b"\xb5", struct.pack(">d", 8000.0)) + uint(b"\x9f", 1) + uint(b"\x62\x64", 16)))
    tracks = el(b"\x16\x54\xae\x6b", track)
    block = b"\xa3\x84\x81\x00\x00\x80"  # an empty SimpleBlock of track 1 at +0, a key frame
    cluster = el(b"\x1f\x43\xb6\x75", uint(b"\xe7", 0) + b"\x80\x80" + block * n + b"\xff\xff\xff")
    with open(path, "wb") as f:
        f.write(header + el(b"\x18\x53\x80\x67", tracks + cluster))


def main():
    build = sys.argv[1]
    counts = [int(a) for a in sys.argv[2:]] or [80000, 800000]
    dump = os.path.join(build, "bin", "koa-mkvdump")
    with tempfile.TemporaryDirectory(prefix="walklinear.") as work:
        for n in counts:
            path = os.path.join(work, "walk_%d.mkv" % n)
            make(path, n)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.monotonic()
            p = subprocess.run([dump, path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600)
            wall = time.monotonic() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
            words = p.stderr.decode(errors="replace").strip().splitlines()
            print("N=%d bytes=%d exit=%d wall=%.2fs cpu=%.2fs %s" %
                  (n, os.path.getsize(path), p.returncode, wall, cpu, words[0][:160] if words else ""))


main()
