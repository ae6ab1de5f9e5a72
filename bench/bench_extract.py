#!/usr/bin/env python3
"""Extraction speed.

Builds two archives of stored members, one with a single 200 MB member and
one with 20,000 small members, and times `kelpa -q` extracting each into an
empty directory against `python3 -m zipfile -e` on the same archive, in one
run, printing the ratios (goal: Kelpa faster on both).  Every run starts
from an empty directory; removing the previous output is not timed.

Usage: bench/bench_extract.py [path/to/kelpa] [--runs N]
"""

import os
import sys
import tempfile
import zipfile

from benchlib import DATE_TIME, arguments, best_time, member_name


def build_big(path, megabytes):
    """One stored member; the data is a random megabyte repeated, so that
    building the archive is quick and the data does not compress."""
    block = os.urandom(1 << 20)
    info = zipfile.ZipInfo("big.bin", DATE_TIME)
    info.external_attr = 0o100644 << 16
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        with z.open(info, "w", force_zip64=False) as out:
            for _ in range(megabytes):
                out.write(block)


def build_small(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(members):
            name = member_name(i)
            info = zipfile.ZipInfo(name, DATE_TIME)
            info.external_attr = 0o100644 << 16
            z.writestr(info, (name + "\n") * (1 + i % 7))


def main():
    args = arguments(__doc__, runs=3)
    kelpa = os.path.abspath(args.kelpa)

    with tempfile.TemporaryDirectory(prefix="kelpa-bench-") as tmp:
        big = os.path.join(tmp, "big.zip")
        small = os.path.join(tmp, "small.zip")
        build_big(big, 200)
        build_small(small, 20000)
        out = os.path.join(tmp, "out")
        for label, path in (("one 200 MB stored member", big), ("20000 small stored members", small)):
            print("archive: %s, %d bytes" % (label, os.path.getsize(path)))
            py = best_time([sys.executable, "-m", "zipfile", "-e", path, out], args.runs, fresh_dir=out)
            k = best_time([kelpa, "-q", path, "-d", out], args.runs, fresh_dir=out)
            print("  python3 -m zipfile -e   %8.3f s" % py)
            print("  kelpa -q -d             %8.3f s   %.2fx faster" % (k, py / k))


if __name__ == "__main__":
    main()
