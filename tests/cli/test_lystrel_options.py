"""Lystrel options end to end: how formats, header and totals settle, the
choice of personality, member selection, and the statuses of the walk."""

import os
import unittest

from harness import TempDirTest, run_as
from test_console import ERASE, ConsoleTest
from zipfix import Archive

T = "15-Jan-96 12:34"


class Settlement(TempDirTest):
    def setUp(self):
        super().setUp()
        a = Archive()
        a.add("a.c", b"a" * 10)
        a.add("b.txt", b"b" * 20, comment=b"member comment")
        self.put("s.zip", a.build(comment=b"the comment"))
        size = os.path.getsize(self.path("s.zip"))
        self.header = "Archive:  s.zip   %d bytes   2 files\n" % size
        self.line_a = "-rw-r--r--  2.0 unx      10 b- stor %s a.c\n" % T
        self.line_b = "-rw-r--r--  2.0 unx      20 b- stor %s b.txt\n" % T
        self.totals = "2 files, 30 bytes uncompressed, 30 bytes compressed:  0.0%\n"
        self.totals_a = "1 file, 10 bytes uncompressed, 10 bytes compressed:  0.0%\n"

    def test_header_and_totals_rules(self):
        h, a, b, t, ta = self.header, self.line_a, self.line_b, self.totals, self.totals_a
        cases = [
            ([], [], h + a + b + t),
            ([], ["*.c"], a),
            (["-h"], ["*.c"], h + a),
            (["-t"], ["*.c"], a + ta),
            (["-h"], [], h),
            (["-t"], [], t),
            (["-ht"], [], h + t),
            (["-h"], ["-x", "b*"], h + a),  # exclusions count as patterns too
            (["--t"], [], h + a + b),
            (["--", "-t"], [], h + a + b),  # the negation carries over
            (["--h"], [], a + b + t),
            (["--l"], [], h + a + b + t),  # a negated format falls back to -s
            (["-z"], [], h + "the comment\n" + a + b + t),
            (["-M"], [], h + a + b + t),  # no pager when the output is no terminal
            (["-1", "-h", "-t", "-z"], [], "a.c\nb.txt\n"),
            (["-2", "-z"], ["b*"], "the comment\nb.txt\n"),
        ]
        for options, patterns, want in cases:
            with self.subTest(options=options, patterns=patterns):
                r = self.lystrel(*(options + ["s.zip"] + patterns))
                self.assertEqual((r.status, r.stdout, r.stderr), (0, want, ""))

    def test_verbose_header_and_totals(self):
        r = self.lystrel("-v", "s.zip")
        self.assertEqual(r.status, 0)
        self.assertTrue(r.stdout.startswith(self.header + "\nEnd-of-central-directory record:\n"))
        self.assertIn("Central directory entry #1:", r.stdout)
        self.assertNotIn("bytes uncompressed", r.stdout)
        r = self.lystrel("-vt", "s.zip")
        self.assertTrue(r.stdout.endswith(self.totals + "\n"), r.stdout[-200:])
        r = self.lystrel("-v", "--h", "s.zip", "a*")
        self.assertTrue(r.stdout.startswith("\nEnd-of-central-directory record:\n"))
        self.assertIn("Central directory entry #0:", r.stdout)
        self.assertNotIn("entry #1:", r.stdout)

    def test_personalities(self):
        want = self.header + self.line_a + self.line_b + self.totals
        for argv0, args in (("lystrel", []), ("LYSTREL", []), ("iiinfo", []), ("kelpa", ["-Z"]),
                            ("kelpa", ["-Z", "-Z"])):
            with self.subTest(argv0=argv0, args=args):
                r = run_as(argv0, args + ["s.zip"], cwd=self.tmp)
                self.assertEqual((r.status, r.stdout), (0, want))
        r = self.kelpa("-Zm", "s.zip", "a.c")
        self.assertEqual(r.stdout, "-rw-r--r--  2.0 unx      10 b-  0%% stor %s a.c\n" % T)

    def test_options_from_the_environment(self):
        r = self.lystrel("s.zip", LYSTREL="-1")
        self.assertEqual(r.stdout, "a.c\nb.txt\n")
        # The command line negates the variable's -1; a later -h no longer
        # chooses the header-only format, as the format was set already.
        r = self.lystrel("--1", "-h", "s.zip", LYSTREL="-1")
        self.assertEqual(r.stdout, self.header + self.line_a + self.line_b + self.totals)

    def test_usage(self):
        r = self.lystrel()
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("usage:  lystrel", r.stdout)
        r = self.lystrel("-s")
        self.assertEqual(r.status, 0)
        self.assertIn("usage:  lystrel", r.stdout)
        r = self.lystrel("-sq", "s.zip")
        self.assertEqual((r.status, r.stdout), (10, ""))
        self.assertIn("usage:  lystrel", r.stderr)


class Selection(TempDirTest):
    def setUp(self):
        super().setUp()
        a = Archive()
        a.add("readme.txt", b"r")
        a.add("src/main.c", b"m")
        a.add("src/util.c", b"u")
        self.put("p.zip", a.build())

    def names(self, *args):
        r = self.lystrel("-1", "p.zip", *args)
        return r.status, r.stdout.split(), r.stderr

    def test_patterns_are_case_sensitive(self):
        self.assertEqual(self.names("README*"),
                         (11, [], "caution: filename not matched:  README*\n"))
        self.assertEqual(self.names("readme*")[:2], (0, ["readme.txt"]))

    def test_patterns_and_exclusions(self):
        cases = [
            (["*.c"], (0, ["src/main.c", "src/util.c"], "")),
            (["*.c", "-x", "*util*"], (0, ["src/main.c"], "")),
            (["-x", "*.c"], (0, ["readme.txt"], "")),
            (["*.c", "none", "-x", "*util*", "zz"],
             (0, ["src/main.c"], "caution: filename not matched:  none\n"
                                 "caution: excluded filename not matched:  zz\n")),
            (["*", "-x", "*"], (11, [], "")),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.names(*args), want)

    def test_cautions_follow_the_totals(self):
        # With the totals on, error texts share standard output.
        r = self.lystrel("-t", "p.zip", "*.c", "none")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout.splitlines()[-2:],
                         ["2 files, 2 bytes uncompressed, 2 bytes compressed:  0.0%",
                          "caution: filename not matched:  none"])

    def test_nothing_selected_shows_empty_totals(self):
        r = self.lystrel("-t", "p.zip", "nothing")
        self.assertEqual(r.status, 11)
        self.assertTrue(r.stdout.startswith(
            "0 files, 0 bytes uncompressed, 0 bytes compressed:  0.0%\n"), r.stdout)


class Totals(TempDirTest):
    def totals(self, archive, *options):
        self.put("t.zip", archive.build())
        r = self.lystrel("-t", *(list(options) + ["t.zip"]))
        return r.status, r.stdout

    def test_totals_line(self):
        a = Archive()
        a.add("grown", b"g" * 1000, payload=b"p" * 1125)
        self.assertEqual(self.totals(a),
                         (0, "1 file, 1000 bytes uncompressed, 1125 bytes compressed:  -12.5%\n"))
        a = Archive()
        a.add("empty", b"", payload=b"xyz")
        self.assertEqual(self.totals(a),
                         (0, "1 file, 0 bytes uncompressed, 3 bytes compressed:  0.0%\n"))
        a = Archive()
        a.add("plain", b"x" * 1000, payload=b"c" * 400)
        a.add("secret", b"s" * 1000, flags=1, payload=b"e" * 112)  # 12-byte header left out
        self.assertEqual(self.totals(a),
                         (0, "2 files, 2000 bytes uncompressed, 500 bytes compressed:  75.0%\n"))

    def test_empty_archive(self):
        self.put("e.zip", Archive().build())
        r = self.lystrel("e.zip")
        self.assertEqual(r.stdout, "Archive:  e.zip   22 bytes   0 files\nEmpty zipfile.\n")
        self.assertEqual(r.status, 1)


class DamagedDirectory(TempDirTest):
    def two(self):
        a = Archive()
        a.add("one", b"1")
        a.add("two", b"2")
        return a

    def test_missing_central_signature(self):
        # The end record counts one entry more than the directory holds.
        self.put("c.zip", self.two().build(total_entries=3, entries_this_disk=3))
        for options in ([], ["-v"], ["-1"]):
            with self.subTest(options=options):
                r = self.lystrel(*(options + ["c.zip"]))
                both = r.stdout + r.stderr
                self.assertEqual(r.status, 3)
                self.assertIn("error:  expected central file header signature not found (file #2).\n", both)
                self.assertNotIn("please check", both)
                self.assertNotIn("bytes uncompressed", both)

    def test_missing_end_signature_is_a_warning(self):
        self.put("e.zip", self.two().build(total_entries=1, entries_this_disk=1))
        r = self.lystrel("e.zip")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout.splitlines()[1:],
                         ["-rw-r--r--  2.0 unx       1 b- stor %s one" % T,
                          "",
                          "note:  didn't find end-of-central-dir signature at end of central dir.",
                          "1 file, 1 bytes uncompressed, 1 bytes compressed:  0.0%"])

    def test_signature_cut_short_by_the_end_of_the_file(self):
        # A comment length that swallows all but the last 2 bytes of the
        # archive: the next signature read finds 2 bytes, which is not the
        # end of the archive but a wrong signature.
        cases = [
            # (comment length of the first member, members, status, message)
            (49 + 20, 2, 3, "error:  expected central file header signature not found (file #1).\n"),
            (20, 1, 1, "\nnote:  didn't find end-of-central-dir signature at end of central dir.\n"),
        ]
        for length, count, status, message in cases:
            with self.subTest(status=status):
                a = Archive()
                a.add("one", b"1", comment_length=length)
                if count == 2:
                    a.add("two", b"2")
                self.put("s.zip", a.build())
                r = self.lystrel("-1", "s.zip")
                self.assertEqual((r.status, r.stderr), (status, message))

    def test_lengths_running_past_the_end(self):
        for field in ("name_length", "central_extra_length", "comment_length"):
            for options in ([], ["-v"], ["-1"], ["-t"]):
                with self.subTest(field=field, options=options):
                    a = Archive()
                    a.add("one", b"1", **{field: 3000})
                    self.put("l.zip", a.build())
                    r = self.lystrel(*(options + ["l.zip"]))
                    self.assertEqual(r.status, 51, r)
                    self.assertNotIn("bytes uncompressed", r.stdout)

    def test_multi_disk_archive_is_refused(self):
        self.put("m.zip", self.two().build(this_disk=2, cdir_disk=0))
        r = self.lystrel("m.zip")
        self.assertEqual(r.status, 11)
        self.assertNotIn("stor", r.stdout)


class Pager(ConsoleTest):
    def test_verbose_report_is_paged(self):
        # A whole member report goes out in one write; the pager still
        # stops after each page of 8 lines in a 10-row window.
        a = Archive()
        a.add("one", b"1")
        a.add("two", b"2")
        self.put("p.zip", a.build())
        lines = self.kelpa("-Z", "-v", "p.zip").out.splitlines(keepends=True)
        self.spawn(["-Z", "-v", "-M", "p.zip"], rows=10)
        self.errterm.expect(b"--More--(8)")
        self.term.pump(0.1)
        self.assertEqual(self.term.data, b"".join(lines[:8]))
        self.press(b" ")
        self.errterm.expect(b"--More--(16)")
        self.press(b"q")
        self.assertEqual(self.finish(), 0)
        self.assertEqual(self.term.data, b"".join(lines[:16]))
        self.assertEqual(self.errterm.data, b"--More--(8)" + ERASE + b"--More--(16)" + ERASE)


if __name__ == "__main__":
    unittest.main()
