#!/usr/bin/env python3
"""Listing speed and memory.

Builds an archive of 65,000 stored members and times `kelpa -l` and
`kelpa -v` against `python3 -m zipfile -l` on the same archive, in one run,
printing the ratios (goal: Kelpa at least 3 times faster).  Then reports
the peak resident set size of `kelpa -v` for 1,000 and 65,000 members
(goal: flat, the listing holds one entry at a time).

Usage: bench/bench_listing.py [path/to/kelpa] [--runs N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TIME = "/usr/bin/time"

# Measures the peak RSS of a command from a fresh, small child, so that the
# pages of this process (which a forked child shares until it executes the
# command) are not counted.
RSS_CHILD = """
import os, resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def build_archive(path, members):
    """Stored members with short contents, written by Python's zipfile."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(members):
            name = "dir%02d/member%05d.txt" % (i // 1000, i)
            info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
            z.writestr(info, name.encode())


def env():
    e = {k: v for k, v in os.environ.items()
         if k not in ("KELPA", "KELPAOPT", "LYSTREL", "LYSTRELOPT")}
    e["TZ"] = "UTC"
    e["LC_ALL"] = "C"
    return e


def run_once(cmd):
    """Wall time of one run, output discarded."""
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(cmd), r.returncode))
    return elapsed


def best_time(cmd, runs):
    return min(run_once(cmd) for _ in range(runs))


def peak_rss(cmd):
    """Peak resident set size of cmd in KiB."""
    if os.access(TIME, os.X_OK):
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.run([TIME, "-o", out.name, "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env(), check=True)
            return int(out.read().split()[-1]), TIME
    r = subprocess.run([sys.executable, "-S", "-c", RSS_CHILD] + cmd, capture_output=True,
                       env=env(), check=True, text=True)
    return int(r.stdout.split()[-1]), "getrusage in a fresh child"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kelpa", nargs="?", default=os.path.join(REPO, "build", "kelpa"))
    ap.add_argument("--runs", type=int, default=5, help="runs per command; the best is kept")
    args = ap.parse_args()
    kelpa = os.path.abspath(args.kelpa)

    with tempfile.TemporaryDirectory(prefix="kelpa-bench-") as tmp:
        big = os.path.join(tmp, "big.zip")
        small = os.path.join(tmp, "small.zip")
        build_archive(big, 65000)
        build_archive(small, 1000)
        print("archive: 65000 stored members, %d bytes" % os.path.getsize(big))

        py = best_time([sys.executable, "-m", "zipfile", "-l", big], args.runs)
        print("python3 -m zipfile -l   %8.3f s" % py)
        for opt in ("-l", "-v"):
            t = best_time([kelpa, opt, big], args.runs)
            print("kelpa %s                %8.3f s   %.1fx faster" % (opt, t, py / t))

        for label, path in (("1000", small), ("65000", big)):
            rss, how = peak_rss([kelpa, "-v", path])
            print("peak RSS, kelpa -v, %5s members: %6d KiB  (%s)" % (label, rss, how))


if __name__ == "__main__":
    main()
