#!/usr/bin/env python3
"""Archives of any size: a 5 GB member and 200,000 members.

Builds, in a scratch directory on the disk of the system's temporary
directory (or --dir):
  stored.zip    one stored member of 5 GiB of zeros (a hole: no disk used)
  deflated.zip  the same 5 GiB of zeros, deflated by zlib (level 1)
  many.zip      200,000 empty stored members and a ZIP64 end record
and times `kelpa -t` and extraction of the 5 GiB member (stored and
deflated), `kelpa -l` and `lystrel` of the 200,000 members, with the peak
resident set size of each (goal: flat in the size and the member count,
against a one-member archive as the baseline).
bsdtar and 7zz, when installed, are timed on the same archives for
reference.  Extraction writes 5 GiB to the scratch directory, which needs
that much free space.

Usage: bench/bench_zip64.py [path/to/kelpa] [--runs N] [--dir DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile
import zlib

from benchlib import REPO, best_time, peak_rss

sys.path.insert(0, os.path.join(REPO, "tests", "cli"))
from zipfix import Archive, DEFLATED, crc32_zeros  # noqa: E402

SIZE = 5 << 30
MEMBERS = 200000


def deflated_zeros(path, size):
    """An archive of one member of size zeros, deflated as it is written."""
    comp = zlib.compressobj(1, zlib.DEFLATED, -15)
    chunk = bytes(1 << 24)
    tmp = path + ".data"
    with open(tmp, "wb") as fh:
        left = size
        while left:
            n = min(left, len(chunk))
            fh.write(comp.compress(chunk[:n]))
            left -= n
        fh.write(comp.flush())
    with open(tmp, "rb") as fh:
        payload = fh.read()
    os.unlink(tmp)
    a = Archive()
    a.add("zeros.bin", b"", method=DEFLATED, payload=payload, crc=crc32_zeros(size), usize=size)
    with open(path, "wb") as fh:
        fh.write(a.build())


def report(label, cmd, runs, fresh_dir=None):
    t = best_time(cmd, runs, fresh_dir)
    rss, _ = peak_rss(cmd)
    print("%-34s %8.3f s  %6d KiB" % (label, t, rss))
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kelpa", nargs="?", default=os.path.join(REPO, "build", "kelpa"))
    ap.add_argument("--runs", type=int, default=2, help="runs per command; the best is kept")
    ap.add_argument("--dir", default=None, help="where the archives and the extraction go")
    args = ap.parse_args()
    kelpa = os.path.abspath(args.kelpa)
    lystrel = os.path.join(os.path.dirname(kelpa), "lystrel")

    with tempfile.TemporaryDirectory(prefix="kelpa-bench-zip64-", dir=args.dir) as tmp:
        stored = os.path.join(tmp, "stored.zip")
        deflated = os.path.join(tmp, "deflated.zip")
        many = os.path.join(tmp, "many.zip")
        out = os.path.join(tmp, "out")
        a = Archive()
        a.add("zeros.bin", hole=SIZE)
        a.write_sparse(stored)
        deflated_zeros(deflated, SIZE)
        a = Archive()
        for i in range(MEMBERS):
            a.add("d%03d/m%06d" % (i // 1000, i), b"")
        with open(many, "wb") as fh:
            fh.write(a.build())
        print("stored.zip %d bytes, deflated.zip %d bytes, many.zip %d bytes (%d members)"
              % (os.path.getsize(stored), os.path.getsize(deflated), os.path.getsize(many), MEMBERS))
        print("%-34s %10s  %10s" % ("", "best time", "peak RSS"))
        tiny = os.path.join(tmp, "tiny.zip")
        a = Archive()
        a.add("one", b"one\n")
        with open(tiny, "wb") as fh:
            fh.write(a.build())
        report("kelpa -l (1 member: the baseline)", [kelpa, "-l", tiny], args.runs)

        peers = []
        if shutil.which("bsdtar"):
            peers.append(("bsdtar -xOf", lambda z: ["bsdtar", "-xOf", z]))
        if shutil.which("7zz"):
            peers.append(("7zz t", lambda z: ["7zz", "t", z]))
        for name, path in (("stored", stored), ("deflated", deflated)):
            report("kelpa -t (%s 5 GiB)" % name, [kelpa, "-tqq", path], args.runs)
            report("kelpa extract (%s 5 GiB)" % name, [kelpa, "-qo", path, "-d", out], 1, out)
            shutil.rmtree(out, ignore_errors=True)
            for label, cmd in peers:
                report("%s (%s 5 GiB)" % (label, name), cmd(path), 1)
        report("kelpa -l (200,000 members)", [kelpa, "-l", many], args.runs)
        report("kelpa -tqq (200,000 members)", [kelpa, "-tqq", many], args.runs)
        report("lystrel -l (200,000 members)", [lystrel, "-l", many], args.runs)
        for label, cmd in peers:
            if label.startswith("7zz"):
                report("7zz l (200,000 members)", ["7zz", "l", many], 1)
            else:
                report("bsdtar -tf (200,000 members)", ["bsdtar", "-tf", many], 1)


if __name__ == "__main__":
    main()
