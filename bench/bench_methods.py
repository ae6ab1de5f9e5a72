#!/usr/bin/env python3
"""Decoding speed of every compression method against 7-Zip and bsdtar.

Builds one member of about 200 MB of varied data (text-like words, source-
like lines, runs and incompressible stretches, never repeating as a whole)
for each method: deflated (the reference for Kelpa's Deflate64), Deflate64,
bzip2 and LZMA by 7-Zip, xz and Zstandard by the xz and zstd tools (each in
its own archive).  For each it times, in paired runs (the two programs one
after the other, repeated), `kelpa -t` against `7zz t` (and against
`7zz t -mmt1`, one thread, as 7-Zip decodes bzip2 on several), and
`kelpa -p > /dev/null` against `bsdtar -xOf` where bsdtar reads the method,
and prints the medians and ratios (goal: Kelpa at least as fast for every
method, and Deflate64 within 10% of Kelpa's inflate).

Usage: bench/bench_methods.py [path/to/kelpa] [--runs N] [--megabytes M]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "cli"))
import zipfix  # noqa: E402
from benchlib import REPO, env  # noqa: E402

SEVEN_ZIP = shutil.which("7zz")
BSDTAR = shutil.which("bsdtar")


def varied_data(megabytes, seed=1):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"etaoinshrdlcumwfgypbvkjxqz") for _ in range(rng.randint(1, 9))) + b" "
             for _ in range(5000)]
    lines = [b"    if (%s[%d] != %s) return %d;\n" % (rng.choice(words).strip(), i, rng.choice(words).strip(), i)
             for i in range(3000)]
    out = []
    size = 0
    while size < megabytes << 20:
        kind = rng.random()
        if kind < 0.5:
            piece = b"".join(rng.choices(words, k=20000))
        elif kind < 0.8:
            piece = b"".join(rng.choices(lines, k=3000))
        elif kind < 0.9:
            piece = b"".join(bytes([rng.randrange(4)]) * rng.randint(1, 300) for _ in range(500))
        else:
            piece = os.urandom(100000)
        out.append(piece)
        size += len(piece)
    return b"".join(out)[:megabytes << 20]


def seven_zip_member(tmp, data_path, method):
    out = os.path.join(tmp, "%s.zip" % method.lower())
    subprocess.run([SEVEN_ZIP, "a", "-tzip", "-mm=" + method, "-mx=5", out, os.path.basename(data_path)],
                   cwd=tmp, check=True, capture_output=True)
    return out


def tool_member(tmp, data, method, cmd, name):
    payload = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout
    a = zipfix.Archive()
    a.add("data.bin", data, method=method, payload=payload)
    out = os.path.join(tmp, name)
    with open(out, "wb") as fh:
        fh.write(a.build())
    return out


def timed(cmd):
    """Seconds, or None when the command fails (a method it cannot read)."""
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
    return time.perf_counter() - start if r.returncode == 0 else None


def paired(cmds, runs):
    """Medians of the commands run in turn, runs times (None for a command
    that failed)."""
    times = [[] for _ in cmds]
    for _ in range(runs):
        for t, c in zip(times, cmds):
            t.append(timed(c))
    return [None if None in t else statistics.median(t) for t in times]


def cell(other, kelpa):
    if other is None:
        return " %8s %6s" % ("fails", "")
    return " %8.3f %5.2fx" % (other, other / kelpa)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kelpa", nargs="?", default=os.path.join(REPO, "build", "kelpa"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--megabytes", type=int, default=200)
    args = ap.parse_args()
    kelpa = os.path.abspath(args.kelpa)
    if not SEVEN_ZIP:
        sys.exit("7zz is needed")

    with tempfile.TemporaryDirectory(prefix="kelpa-bench-") as tmp:
        data = varied_data(args.megabytes)
        data_path = os.path.join(tmp, "data.bin")
        with open(data_path, "wb") as fh:
            fh.write(data)
        archives = [
            ("deflate", seven_zip_member(tmp, data_path, "Deflate"), True),
            ("Deflate64", seven_zip_member(tmp, data_path, "Deflate64"), False),
            ("bzip2", seven_zip_member(tmp, data_path, "BZip2"), True),
            ("LZMA", seven_zip_member(tmp, data_path, "LZMA"), True),
            ("xz", tool_member(tmp, data, zipfix.XZ, ["xz", "-T8", "-6", "-c"], "xz.zip"), True),
            ("Zstandard", tool_member(tmp, data, zipfix.ZSTANDARD, ["zstd", "-T8", "-q", "-c", "-6"], "zstd.zip"),
             True),
        ]
        print("%d MB member, medians of %d paired runs (seconds; ratio = other / kelpa)" % (args.megabytes, args.runs))
        print("%-10s %8s %8s %6s %8s %6s | %8s %8s %6s" % ("method", "kelpa -t", "7zz t", "ratio", "7zz mt1", "ratio",
                                                          "kelpa -p", "bsdtar", "ratio"))
        kelpa_t = {}
        for label, path, bsdtar_reads in archives:
            k, s, s1 = paired([[kelpa, "-tq", path], [SEVEN_ZIP, "t", path], [SEVEN_ZIP, "t", "-mmt1", path]],
                              args.runs)
            if k is None:
                sys.exit("kelpa failed on " + path)
            kelpa_t[label] = k
            row = "%-10s %8.3f" % (label, k) + cell(s, k) + cell(s1, k) + " |"
            if BSDTAR and bsdtar_reads:
                kp, b = paired([["sh", "-c", '"$0" -p "$1" >/dev/null', kelpa, path],
                                ["sh", "-c", '"$0" -xOf "$1" >/dev/null', BSDTAR, path]], args.runs)
                row += " %8.3f" % kp + cell(b, kp)
            print(row, flush=True)
        print("Deflate64 / deflate time: %.3f" % (kelpa_t["Deflate64"] / kelpa_t["deflate"]))


if __name__ == "__main__":
    main()
