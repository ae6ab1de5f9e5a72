"""Existing files: the decision table of -f, -u, -n and -o against a file
that is missing, older, of the same age or newer, and every answer to the
overwrite question, read from standard input."""

import os
import unittest

from extract_support import MEMBER_TIME, ExtractCase, extracted
from zipfix import Archive, ux_extra

EXTRACT, SKIP, ASK = "extract", "skip", "ask"


def question(path):
    return "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % path


NEW_NAME = "new name: "
NONE = " NULL\n(assuming [N]one)\n"


class DecisionTable(ExtractCase):
    TABLE = {
        # existing file: {options: action}
        "missing": {"": EXTRACT, "-f": SKIP, "-u": EXTRACT, "-n": EXTRACT, "-o": EXTRACT,
                    "-fo": SKIP},
        "older": {"": ASK, "-f": ASK, "-u": ASK, "-n": SKIP, "-o": EXTRACT, "-fo": EXTRACT},
        "same": {"": ASK, "-f": SKIP, "-u": SKIP, "-n": SKIP, "-o": EXTRACT, "-fo": SKIP},
        "newer": {"": ASK, "-f": SKIP, "-u": SKIP, "-n": SKIP, "-o": EXTRACT, "-uo": SKIP},
    }
    AGE = {"older": -10, "same": 0, "newer": 10}

    def test_table(self):
        for ux in (False, True):
            a = Archive()
            # With a UX block its time is compared, to the second.
            a.add("f.txt", b"new\n", extra=ux_extra(MEMBER_TIME, MEMBER_TIME + 1) if ux else b"")
            self.zip(a)
            member_time = MEMBER_TIME + 1 if ux else MEMBER_TIME
            for state, row in self.TABLE.items():
                for opt, action in row.items():
                    with self.subTest(ux=ux, state=state, opt=opt):
                        target = self.path("f.txt")
                        if os.path.exists(target):
                            os.remove(target)
                        if state != "missing":
                            self.put("f.txt", b"old\n")
                            t = member_time + self.AGE[state]
                            os.utime(target, (t, t))
                        args = ([opt] if opt else []) + ["a.zip"]
                        r = self.kelpa(*args, stdin=b"y\n")
                        self.assertEqual(r.status, 0, r)
                        self.assertEqual(r.stderr, question("f.txt") if action == ASK else "", r)
                        made = action != SKIP
                        self.assertEqual(r.stdout, "Archive:  a.zip\n" + (extracted("f.txt") if made else ""))
                        want = b"new\n" if made else (None if state == "missing" else b"old\n")
                        self.assertEqual(self.read("f.txt"), want)


class Answers(ExtractCase):
    def setUp(self):
        super().setUp()
        a = Archive()
        a.add("f1", b"new 1\n")
        a.add("f2", b"new 2\n")
        self.zip(a)

    def older_files(self):
        for n in ("f1", "f2"):
            p = self.put(n, b"old\n")
            os.utime(p, (MEMBER_TIME - 100, MEMBER_TIME - 100))

    def test_each_answer(self):
        q1, q2 = question("f1"), question("f2")
        cases = [
            # standard input, f1 replaced, f2 replaced, standard error, status
            (b"y\ny\n", True, True, q1 + q2, 0),
            (b"Y\nn\n", True, False, q1 + q2, 0),
            (b"n\nn\n", False, False, q1 + q2, 0),
            (b"A\n", True, True, q1, 0),
            (b"N\n", False, False, q1, 0),
            (b"", False, False, q1 + NONE, 1),
            (b"yes\n", True, False, q1 + q2 + NONE, 1),
            (b"x\n\ny\nn\n", True, False,
             q1 + "error:  invalid response [x]\n" + q1 + "error:  invalid response [\n]\n" + q1 + q2, 0),
        ]
        for stdin, new1, new2, err, status in cases:
            with self.subTest(stdin=stdin):
                self.older_files()
                r = self.kelpa("a.zip", stdin=stdin)
                self.assertRun(r, err=err, status=status)
                self.assertEqual(self.read("f1"), b"new 1\n" if new1 else b"old\n")
                self.assertEqual(self.read("f2"), b"new 2\n" if new2 else b"old\n")
                self.assertEqual(r.stdout, "Archive:  a.zip\n" + (extracted("f1") if new1 else "")
                                 + (extracted("f2") if new2 else ""))

    def test_rename(self):
        q1, q2 = question("f1"), question("f2")
        cases = [
            # standard input, options, where f1's data goes, standard error, status
            (b"r\nf3\nn\n", [], "f3", q1 + NEW_NAME + q2, 0),
            (b"r\n\n\nsub/f3\nn\n", [], "sub/f3", q1 + NEW_NAME * 3 + q2, 0),
            # Freshening skips missing files, but not one the user named.
            (b"R\nfresh\nn\n", ["-f"], "fresh", q1 + NEW_NAME + q2, 0),
            # A new name that exists is weighed again.
            (b"r\nf2\ny\nn\n", [], "f2", q1 + NEW_NAME + question("f2") + q2, 0),
            # End of input at the new name: taken as None.
            (b"r\n", [], None, q1 + NEW_NAME + NONE, 1),
        ]
        for stdin, opts, dest, err, status in cases:
            with self.subTest(stdin=stdin):
                for leftover in ("f3", "sub/f3", "fresh"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.older_files()
                r = self.kelpa(*opts, "a.zip", stdin=stdin)
                self.assertRun(r, err=err, status=status)
                self.assertEqual(self.read("f1"), b"old\n")
                if dest is not None:
                    self.assertEqual(self.read(dest), b"new 1\n")
                    self.assertIn(extracted(dest), r.stdout)

    def test_answers_hold_for_later_archives(self):
        self.put("b.zip", self.read("a.zip"))
        for answer, new in ((b"A\n", True), (b"N\n", False)):
            with self.subTest(answer=answer):
                self.older_files()
                r = self.kelpa("?.zip", stdin=answer)
                self.assertRun(r, status=0)
                self.assertTrue(r.stderr.startswith(question("f1") + "\n"), r)
                self.assertEqual(r.stderr.count("replace"), 1, r)
                self.assertEqual(self.read("f2"), b"new 2\n" if new else b"old\n")


if __name__ == "__main__":
    unittest.main()
