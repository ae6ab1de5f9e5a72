#!/usr/bin/env python3
"""Listing speed and memory.

Builds an archive of 65,000 stored members and times `kelpa -l` and
`kelpa -v` against `python3 -m zipfile -l` on the same archive, in one run,
printing the ratios (goal: Kelpa at least 3 times faster).  Then reports
the peak resident set size of `kelpa -v` for 1,000 and 65,000 members
(goal: flat, the listing holds one entry at a time).

Usage: bench/bench_listing.py [path/to/kelpa] [--runs N]
"""

import os
import sys
import tempfile

from benchlib import arguments, best_time, build_archive, peak_rss


def main():
    args = arguments(__doc__, runs=5)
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
