"""Lystrel's archive report: the header line forms, the end-of-central-
directory report of single- and multi-part archives, the archive comment."""

import os
import unittest

from harness import TempDirTest
from zipfix import Archive


def end_report(stdout):
    """The end-record part of a verbose run, up to the first entry."""
    return stdout.split("\nCentral directory entry #")[0]


class HeaderLine(TempDirTest):
    def test_long_and_terse_forms(self):
        a = Archive()
        a.add("only", b"1")
        data = a.build()
        cases = [
            ("a" * 34 + ".zip", "Archive:  %s   %d bytes   1 file\n"),  # 38 characters
            ("a" * 35 + ".zip", "Archive:  %s   %d   1\n"),            # 39
            ("dir/" + "b" * 31 + ".zip", "Archive:  %s   %d   1\n"),  # the path counts
        ]
        os.mkdir(self.path("dir"))
        for name, form in cases:
            with self.subTest(length=len(name)):
                self.put(name, data)
                r = self.lystrel("-h", name)
                self.assertEqual((r.status, r.stdout), (0, form % (name, len(data))))

    def test_plural_and_comment(self):
        a = Archive()
        a.add("one", b"1")
        a.add("two", b"2")
        data = a.build(comment=b"two\r\nlines")
        self.put("c.zip", data)
        r = self.lystrel("-hz", "c.zip")
        self.assertEqual(r.stdout, "Archive:  c.zip   %d bytes   2 files\ntwo\nlines\n" % len(data))
        r = self.lystrel("-h", "c.zip")
        self.assertEqual(r.stdout, "Archive:  c.zip   %d bytes   2 files\n" % len(data))


class EndRecordReport(TempDirTest):
    def verbose(self, archive, **build):
        data = archive.build(**build)
        self.put("v.zip", data)
        r = self.lystrel("-v", "v.zip")
        return r, data

    def test_single_part_with_one_entry(self):
        a = Archive()
        a.add("one", b"1")
        r, data = self.verbose(a)
        end = len(data) - 22
        cd_size = 46 + 3
        cd_off = end - cd_size
        self.assertEqual(r.status, 0)
        self.assertEqual(end_report(r.stdout), (
            "Archive:  v.zip   %d bytes   1 file\n"
            "\n"
            "End-of-central-directory record:\n"
            "-------------------------------\n"
            "\n"
            "  Actual offset of end-of-central-dir record:   %9d (%08Xh)\n"
            "  Expected offset of end-of-central-dir record: %9d (%08Xh)\n"
            "  (based on the length of the central directory and its expected offset)\n"
            "\n"
            "  This zipfile constitutes the sole disk of a single-part archive; its\n"
            "  central directory contains 1 entry.  The central directory is %d\n"
            "  (%08Xh) bytes long, and its (expected) offset in bytes from the\n"
            "  beginning of the zipfile is %d (%08Xh).\n"
            "\n"
            "  There is no zipfile comment.\n"
        ) % (len(data), end, end, end, end, cd_size, cd_size, cd_off, cd_off))

    def test_bytes_in_front_move_the_actual_offset(self):
        a = Archive()
        a.add("one", b"1" * 3000)
        r, data = self.verbose(a, prefix=b"\xab" * 40000)
        end = len(data) - 22
        self.assertIn("  Actual offset of end-of-central-dir record:   %9d (%08Xh)\n"
                      "  Expected offset of end-of-central-dir record: %9d (%08Xh)\n"
                      % (end, end, end - 40000, end - 40000), r.stdout)
        self.assertIn("(0000A", r.stdout)  # upper-case hex digits

    def test_multi_part(self):
        a = Archive()
        a.add("one", b"1")
        a.add("two", b"2")
        cd_size = 2 * 49
        for entries, verb in ((1, "is"), (0, "are"), (2, "are")):
            with self.subTest(entries=entries):
                r, data = self.verbose(a, this_disk=1, cdir_disk=1, entries_this_disk=entries)
                cd_off = len(data) - 22 - cd_size
                self.assertIn(
                    "  This zipfile constitutes disk 1 of a multi-part archive.  The central\n"
                    "  directory starts on disk 1; %d of its entries %s contained within\n"
                    "  this zipfile, out of a total of 2 entries.  The entire central\n"
                    "  directory is %d (%08Xh) bytes long, and its offset in bytes from\n"
                    "  the beginning of the zipfile in which it begins is %d (%08Xh).\n\n"
                    "  There is no zipfile comment.\n"
                    % (entries, verb, cd_size, cd_size, cd_off, cd_off), r.stdout)
                self.assertIn("Central directory entry #1:", r.stdout)

    def test_multi_part_not_holding_the_directory(self):
        a = Archive()
        a.add("one", b"1")
        r, _ = self.verbose(a, this_disk=3, cdir_disk=0, total_entries=1, entries_this_disk=1)
        self.assertEqual(r.status, 11)
        self.assertIn("  This zipfile constitutes disk 3 of a multi-part archive.  The central\n"
                      "  directory starts on disk 0; 1 of its entries is contained within\n"
                      "  this zipfile, out of a total of 1 entry.  The entire central\n", r.stdout)
        self.assertNotIn("Central directory entry", r.stdout)

    def test_comment(self):
        a = Archive()
        a.add("one", b"1")
        r, _ = self.verbose(a, comment=b"line one\r\nline two")
        self.assertEqual(r.status, 0)
        self.assertTrue(end_report(r.stdout).endswith(
            "  The zipfile comment is 18 bytes long and contains the following text:\n\n"
            "======================== zipfile comment begins ==========================\n"
            "line one\nline two\n"
            "========================= zipfile comment ends ===========================\n"))

    def test_truncated_comment(self):
        a = Archive()
        a.add("one", b"1")
        r, _ = self.verbose(a, comment=b"cut short", comment_length=500)
        self.assertEqual(r.status, 1)
        self.assertIn("  The zipfile comment is 500 bytes long", r.stdout)
        self.assertIn("comment ends ===========================\n\n  The zipfile comment is truncated.\n",
                      r.stdout)
        self.assertIn("Central directory entry #0:", r.stdout)

        r = self.lystrel("-z", "v.zip", "*")
        self.assertEqual(r.status, 1)
        self.assertIn("cut short", r.stdout)
        self.assertIn("\ncaution:  zipfile comment truncated\n", r.stderr)
        self.assertIn("one\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
