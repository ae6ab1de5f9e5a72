#!/usr/bin/env python3
"""Extraction speed.

Builds two archives of stored members, one with a single 200 MB member and
one with 20,000 small members, and times `kelpa -q` extracting each into an
empty directory against `python3 -m zipfile -e` on the same archive, in one
run, printing the ratios (goal: Kelpa faster on both).  Every run starts
from an empty directory; removing the previous output is not timed.

Usage: bench/bench_extract.py [path/to/kelpa] [--runs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def build_big(path, megabytes):
    """One stored member; the data is a random megabyte repeated, so that
    building the archive is quick and the data does not compress."""
    block = os.urandom(1 << 20)
    info = zipfile.ZipInfo("big.bin", (2024, 5, 6, 7, 8, 10))
    info.external_attr = 0o100644 << 16
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        with z.open(info, "w", force_zip64=False) as out:
            for _ in range(megabytes):
                out.write(block)


def build_small(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(members):
            name = "dir%02d/member%05d.txt" % (i // 1000, i)
            info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
            info.external_attr = 0o100644 << 16
            z.writestr(info, (name + "\n") * (1 + i % 7))


def env():
    e = {k: v for k, v in os.environ.items()
         if k not in ("KELPA", "KELPAOPT", "LYSTREL", "LYSTRELOPT")}
    e["TZ"] = "UTC"
    e["LC_ALL"] = "C"
    return e


def run_once(cmd, out_dir):
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    os.mkdir(out_dir)
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(cmd), r.returncode))
    return elapsed


def best_time(cmd, out_dir, runs):
    return min(run_once(cmd, out_dir) for _ in range(runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kelpa", nargs="?", default=os.path.join(REPO, "build", "kelpa"))
    ap.add_argument("--runs", type=int, default=3, help="runs per command; the best is kept")
    args = ap.parse_args()
    kelpa = os.path.abspath(args.kelpa)

    with tempfile.TemporaryDirectory(prefix="kelpa-bench-") as tmp:
        big = os.path.join(tmp, "big.zip")
        small = os.path.join(tmp, "small.zip")
        build_big(big, 200)
        build_small(small, 20000)
        out = os.path.join(tmp, "out")
        for label, path in (("one 200 MB stored member", big), ("20000 small stored members", small)):
            print("archive: %s, %d bytes" % (label, os.path.getsize(path)))
            py = best_time([sys.executable, "-m", "zipfile", "-e", path, out], out, args.runs)
            k = best_time([kelpa, "-q", path, "-d", out], out, args.runs)
            print("  python3 -m zipfile -e   %8.3f s" % py)
            print("  kelpa -q -d             %8.3f s   %.2fx faster" % (k, py / k))


if __name__ == "__main__":
    main()
