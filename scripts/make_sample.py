#!/usr/bin/env python3
"""Writes a small sample archive for trying Kelpa out.

The archive is built byte by byte with the project's own fixture builder
(tests/cli/zipfix.py), so no other archiver is needed.

    python3 scripts/make_sample.py build/sample.zip
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "cli"))

import zipfix  # noqa: E402


def sample():
    readme = (b"Kelpa sample archive\n"
              b"====================\n\n"
              b"Try:  kelpa -l sample.zip, kelpa -t sample.zip, lystrel -v sample.zip\n")
    poem = b"".join(b"Line %d of a text that compresses well.\n" % i for i in range(1, 201))
    date, time = zipfix.dos_datetime(2026, 11, 1, 12, 0, 0)
    when = dict(mod_date=date, mod_time=time)
    a = zipfix.Archive()
    a.add("sample/", b"", external_attr=zipfix.unix_attr(0o40755) | 0x10, **when)
    a.add("sample/README.txt", readme, mode=0o100644,
          extra=zipfix.ux_extra(1793534400, 1793534400), **when)
    a.add("sample/lines.txt", poem, method=zipfix.DEFLATED, mode=0o100644,
          comment="two hundred lines, deflated", **when)
    a.add("sample/bytes.bin", bytes(range(256)), mode=0o100600, **when)
    return a.build(comment="A sample archive made by Kelpa's make_sample.py.")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_sample.py OUTPUT.zip\n")
        return 2
    out = argv[1]
    parent = os.path.dirname(out)
    if parent:
        os.makedirs(parent, exist_ok=True)
    zipfix.write(out, sample())
    print("wrote %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
