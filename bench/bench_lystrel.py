#!/usr/bin/env python3
"""Lystrel speed and memory.

On the 65,000-member archive of the listing benchmark, times `lystrel` in
every format (-1, -2, -s, -m, -l, -v, -h, -t) against
`python3 -m zipfile -l` on the same archive, in one run, printing the
ratios (goal: lystrel at least 3 times faster in each format).  Then
reports the peak resident set size of `lystrel -v` and `lystrel -l` for
1,000 and 65,000 members (goal: flat, the walk holds one entry at a time).

Usage: bench/bench_lystrel.py [path/to/kelpa] [--runs N]
"""

import os
import sys
import tempfile

from benchlib import arguments, best_time, build_archive, peak_rss

FORMATS = ("-1", "-2", "-s", "-m", "-l", "-v", "-h", "-t")
GOAL = 3.0


def main():
    args = arguments(__doc__, runs=5)
    lystrel = os.path.join(os.path.dirname(os.path.abspath(args.kelpa)), "lystrel")
    if not os.access(lystrel, os.X_OK):
        sys.exit("no lystrel link next to %s" % args.kelpa)

    slow = []
    with tempfile.TemporaryDirectory(prefix="kelpa-bench-") as tmp:
        big = os.path.join(tmp, "big.zip")
        small = os.path.join(tmp, "small.zip")
        build_archive(big, 65000)
        build_archive(small, 1000)
        print("archive: 65000 stored members, %d bytes" % os.path.getsize(big))

        py = best_time([sys.executable, "-m", "zipfile", "-l", big], args.runs)
        print("python3 -m zipfile -l   %8.3f s" % py)
        for opt in FORMATS:
            t = best_time([lystrel, opt, big], args.runs)
            ratio = py / t
            print("lystrel %-3s             %8.3f s   %5.1fx faster" % (opt, t, ratio))
            if ratio < GOAL:
                slow.append(opt)

        rss = {}
        for opt in ("-v", "-l"):
            for label, path in (("1000", small), ("65000", big)):
                kib, how = peak_rss([lystrel, opt, path])
                rss[opt, label] = kib
                print("peak RSS, lystrel %s, %5s members: %6d KiB  (%s)" % (opt, label, kib, how))

    flat = all(rss[opt, "65000"] <= rss[opt, "1000"] * 1.1 + 256 for opt in ("-v", "-l"))
    print("speed goal (%.0fx in every format): %s" % (GOAL, "met" if not slow else
                                                     "missed for " + " ".join(slow)))
    print("memory goal (flat in the member count): %s" % ("met" if flat else "missed"))


if __name__ == "__main__":
    main()
