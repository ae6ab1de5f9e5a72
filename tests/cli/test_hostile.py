"""Hostile archives, one table: each case builds its archive in place with
zipfix, runs Kelpa on it, and compares what lands on disk, both output
streams and the exit status.

A case names the files it expects under the scratch directory (besides the
archive): bytes for a file, LINK(target) for a symbolic link, DIR for a
directory.  Anything else found there fails the case, so a member written
under a name it should not have is caught wherever it went.
"""

import os
import unittest

from extract_support import ExtractCase, extracted, tested
from zipfix import Archive

DIR = "<dir>"


class LINK(str):
    """The target of a symbolic link expected on disk."""


def conversion_failed(name):
    return "mapname:  conversion of %s failed\n" % name


def local_name_differs(central, local):
    return "warning:  %s:  local header name differs (%s)\n" % (central, local)


def archive(*members, **build):
    """An archive of (name, data, fields) members."""
    a = Archive()
    for name, data, *fields in members:
        a.add(name, data, **(fields[0] if fields else {}))
    return a.build(**build)


class Case:
    def __init__(self, name, data, args, files, out="", err="", status=0):
        self.name = name
        self.data = data          # the archive bytes
        self.args = args          # the command line; the archive is a.zip
        self.files = files        # what is expected on disk
        self.out = out            # standard output, whole
        self.err = err            # standard error, whole
        self.status = status


ARCHIVE = "Archive:  a.zip\n"

CASES = [
    # -- Names: the central name decides; a name that maps to nothing costs
    #    only its member.
    Case("empty central name, extracted",
         archive(("first.txt", b"one\n"), ("", b"two\n"), ("last.txt", b"three\n")),
         ["-o", "a.zip", "-d", "o"],
         {"o": DIR, "o/first.txt": b"one\n", "o/last.txt": b"three\n"},
         out=ARCHIVE + extracted("o/first.txt") + extracted("o/last.txt"),
         err=conversion_failed(""), status=2),
    Case("empty central name, tested",
         archive(("first.txt", b"one\n"), ("", b"two\n")),
         ["-t", "a.zip"], {},
         out=ARCHIVE + tested("first.txt") + tested("")
         + "No errors detected in compressed data of a.zip.\n"),
    Case("empty central name, listed",
         archive(("first.txt", b"one\n"), ("", b"two\n")),
         ["-l", "a.zip"], {},
         out=ARCHIVE + " Length    Date    Time    Name\n"
         " ------    ----    ----    ----\n"
         "      4  01-15-96  12:34   first.txt\n"
         "      4  01-15-96  12:34   \n"
         " ------                    -------\n"
         "      8                    2 files\n"),
    Case("local name climbs out",
         archive(("innocent.txt", b"data\n", dict(local_name=b"../../.bashrc"))),
         ["a.zip", "-d", "o"],
         {"o": DIR, "o/innocent.txt": b"data\n"},
         out=ARCHIVE + extracted("o/innocent.txt"),
         err=local_name_differs("innocent.txt", "../../.bashrc"), status=1),
    Case("local name differs, tested",
         archive(("innocent.txt", b"data\n", dict(local_name=b"other\x1b[2J"))),
         ["-t", "a.zip"], {},
         out=ARCHIVE + local_name_differs("innocent.txt", "other^[[2J") + tested("innocent.txt")
         + "At least one warning-error was detected in a.zip.\n", status=1),
    Case("empty local name after a long one",
         archive(("a-long-first-name.txt", b"1\n"), ("second.txt", b"2\n", dict(local_name=b""))),
         ["a.zip", "-d", "o"],
         {"o": DIR, "o/a-long-first-name.txt": b"1\n", "o/second.txt": b"2\n"},
         out=ARCHIVE + extracted("o/a-long-first-name.txt") + extracted("o/second.txt"),
         err=local_name_differs("second.txt", ""), status=1),
    Case("empty local and central name",
         archive(("kept", b"1\n"), ("", b"2\n", dict(local_name=b""))),
         ["-o", "a.zip", "-d", "o"],
         {"o": DIR, "o/kept": b"1\n"},
         out=ARCHIVE + extracted("o/kept"), err=conversion_failed(""), status=2),
    Case("final dot components",
         archive((".", b"1"), ("..", b"2"), ("sub/..", b"3"), ("sub/.", b"4"), ("..;1", b"5"),
                 ("a/./b", b"6"), ("./c", b"7")),
         ["-o", "a.zip", "-d", "o"],
         {"o": DIR, "o/sub": DIR, "o/a": DIR, "o/a/b": b"6", "o/c": b"7"},
         out=ARCHIVE + extracted("o/a/b") + extracted("o/c"),
         err="".join(conversion_failed(n) for n in (".", "..", "sub/..", "sub/.", "..;1")),
         status=2),
]


def on_disk(top):
    """Everything below top except the archive, as a case names it."""
    found = {}
    for here, dirs, files in os.walk(top):
        for d in dirs:
            p = os.path.join(here, d)
            found[os.path.relpath(p, top)] = LINK(os.readlink(p)) if os.path.islink(p) else DIR
        for f in files:
            p = os.path.join(here, f)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                found[rel] = LINK(os.readlink(p))
            elif rel != "a.zip":
                with open(p, "rb") as fh:
                    found[rel] = fh.read()
    return found


class Hostile(ExtractCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case=case.name):
                self.setUp()
                self.put("a.zip", case.data)
                r = self.kelpa(*case.args)
                self.assertEqual(r.stdout, case.out, r)
                self.assertEqual(r.stderr, case.err, r)
                self.assertEqual(r.status, case.status, r)
                self.assertEqual(on_disk(self.tmp), case.files)


if __name__ == "__main__":
    unittest.main()
