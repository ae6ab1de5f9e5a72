"""Member names as paths: the extraction directory, dropped components,
-j, -V, -L, backslashes from MS-DOS hosts, directory entries, and the
safety rules: nothing is created or changed outside the extraction
directory, and no symbolic link below it is ever written through."""

import os
import subprocess
import unittest

import harness
from extract_support import ExtractCase, extracted, progress
from zipfix import Archive

CREATING = "   creating: %s\n"


def not_directory(path, name):
    return ("checkdir error:  %s exists but is not directory\n"
            "                 unable to process %s.\n" % (path, name))


class Mapping(ExtractCase):
    def test_names_under_the_directory(self):
        cases = [
            # member name, path made below out/
            ("a/b/c.txt", "a/b/c.txt"),
            ("../../etc/x", "etc/x"),
            ("/abs/y", "abs/y"),
            ("p//q/../r", "p/q/r"),
            ("tab\there", "tabhere"),
            ("quoted\x16\ttab", "quoted\ttab"),
            ("prog.exe;3", "prog.exe"),
            ("notes;v2", "notes;v2"),
        ]
        a = Archive()
        for name, _ in cases:
            a.add(name, name.encode("latin-1"))
        a.add("d/e/", b"")
        self.zip(a)
        r = self.kelpa("a.zip", "-d", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stderr, "")
        for name, path in cases:
            with self.subTest(name=name):
                self.assertEqual(self.read("out", path), name.encode("latin-1"))
                # The progress line shows the path through the display
                # filter: a tab let in by Ctrl-V shows as ^I.
                self.assertIn(extracted("out/" + path.replace("\t", "^I")), r.stdout)
        self.assertIn(CREATING % "out/d/e/", r.stdout)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.zip", "out"])

        # Directories that exist already are passed over without a word.
        r = self.kelpa("-o", "a.zip", "-d", "out", "d/e/")
        self.assertRun(r, out="Archive:  a.zip\n", err="")

    def test_deep_trees_in_any_order(self):
        # Members of deep directories that share leading parts and part at
        # different depths, visited back and forth: each one's directories
        # are checked or created right whichever member came before.
        deep = lambda t: "x/" * 60 + "t%d/" % t + "y/" * 40
        names = []
        for f in range(3):
            for t in (0, 1, 2, 1):
                names.append(deep(t) + "f%d-%d" % (t, f))
            names.append("x/x/../x/q%d" % f)
            names.append("x/" * 30 + "mid%d" % f)
        a = Archive()
        for name in dict.fromkeys(names):
            a.add(name, name.encode())
        self.zip(a)
        r = self.kelpa("-q", "a.zip", "-d", "out")
        self.assertRun(r, out="", err="", status=0)
        for name in dict.fromkeys(names):
            with self.subTest(name=name[-12:]):
                path = name.replace("x/x/../", "x/x/")
                self.assertEqual(self.read("out", path), name.encode())
        self.assertEqual(sorted(os.listdir(self.path("out", *["x"] * 60))), ["t0", "t1", "t2"])

    def test_options(self):
        a = Archive()
        a.add("a/b/c.txt", b"c")
        a.add("a/b/", b"")
        a.add("prog.exe;3", b"p")
        a.add("README.TXT", b"r", host=0)
        a.add("MAKEFILE", b"m", host=3)
        self.zip(a)
        cases = [
            (["-j"], ["c.txt", "prog.exe", "README.TXT", "MAKEFILE"]),
            (["-V"], ["a/b/c.txt", "prog.exe;3", "README.TXT", "MAKEFILE"]),
            (["-L"], ["a/b/c.txt", "prog.exe", "readme.txt", "MAKEFILE"]),
        ]
        for opts, paths in cases:
            with self.subTest(opts=opts):
                d = "out" + opts[0]
                r = self.kelpa(*opts, "a.zip", "-d", d)
                self.assertRun(r, err="", status=0)
                made = sorted(os.path.relpath(os.path.join(w, f), self.path(d))
                              for w, _, files in os.walk(self.path(d)) for f in files)
                self.assertEqual(made, sorted(paths))

    def test_backslashes(self):
        a = Archive()
        a.add("dos\\sub\\f.txt", b"1", host=0)
        a.add("dos\\g.txt", b"2", host=0)
        a.add("unix\\name", b"3", host=3)
        a.add("mixed/x\\y", b"4", host=0)
        # Converted separators are walked like any others: no climbing out.
        a.add("..\\..\\up.txt", b"5", host=0)
        self.zip(a)
        r = self.kelpa("a.zip")
        self.assertRun(r, status=1,
                       err="warning:  a.zip appears to use backslashes as path separators\n")
        self.assertEqual(self.read("dos", "sub", "f.txt"), b"1")
        self.assertEqual(self.read("dos", "g.txt"), b"2")
        self.assertEqual(self.read("unix\\name"), b"3")
        self.assertEqual(self.read("mixed", "x\\y"), b"4")
        self.assertEqual(self.read("up.txt"), b"5")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.zip", "dos", "mixed", "unix\\name", "up.txt"])

    def test_unusable_names(self):
        a = Archive()
        a.add("\x01\x02", b"x")
        a.add("plain", b"file")
        a.add("plain/x", b"x")
        a.add("ok", b"fine")
        self.zip(a)
        r = self.kelpa("a.zip")
        self.assertRun(r, status=2, err=("mapname:  conversion of ^A^B failed\n" +
                                         not_directory("plain", "plain/x")))
        self.assertEqual(self.read("ok"), b"fine")

    def test_freshen_skips_missing_directories(self):
        a = Archive()
        a.add("new/f", b"x")
        self.zip(a)
        r = self.kelpa("-f", "a.zip")
        self.assertRun(r, out="Archive:  a.zip\n", err="", status=0)
        self.assertFalse(os.path.exists(self.path("new")))

        # A missing extraction directory is not made, and the current
        # directory is not freshened in its place.
        a = Archive()
        a.add("top", b"new\n")
        self.zip(a)
        self.put("top", b"old\n")
        os.utime(self.path("top"), (0, 0))
        r = self.kelpa("-f", "a.zip", "-d", "missing")
        self.assertRun(r, out="Archive:  a.zip\n", err="", status=0)
        self.assertEqual(self.read("top"), b"old\n")
        self.assertFalse(os.path.exists(self.path("missing")))


class Links(ExtractCase):
    """Links from the archive and links found on disk."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("victim"))
        self.victim = self.path("victim")

    def assertVictimUntouched(self):
        self.assertEqual(os.listdir(self.victim), [])

    def test_link_then_write_through(self):
        for target in (self.victim, "../victim"):
            with self.subTest(target=target):
                a = Archive()
                a.add("a", target.encode(), mode=0o120777)
                a.add("a/passwd", b"pwned\n")
                a.add("a/", b"")
                a.add("after", b"still extracted\n")
                self.zip(a)
                r = self.kelpa("-o", "a.zip", "-d", "out")
                self.assertRun(r, status=2, err=not_directory("out/a", "a/passwd")
                               + not_directory("out/a", "a/"))
                self.assertEqual(os.readlink(self.path("out", "a")), target)
                self.assertIn(progress("link", "out/a") + "-> %s \n" % target, r.stdout)
                self.assertEqual(self.read("out", "after"), b"still extracted\n")
                self.assertVictimUntouched()

    def test_links_inside_are_made_but_not_written_through(self):
        a = Archive()
        a.add("docs/v2/readme", b"version 2\n")
        a.add("docs/latest", b"v2", mode=0o120777)
        a.add("docs/latest/readme", b"replaced?\n")
        self.zip(a)
        r = self.kelpa("a.zip")
        self.assertRun(r, status=2, err=not_directory("docs/latest", "docs/latest/readme"))
        self.assertEqual(os.readlink(self.path("docs", "latest")), "v2")
        self.assertEqual(self.read("docs", "latest", "readme"), b"version 2\n")

    def test_links_on_disk(self):
        a = Archive()
        a.add("sub/file", b"data\n")
        a.add("top", b"new top\n")
        self.zip(a)
        os.mkdir(self.path("out"))
        os.symlink(self.victim, self.path("out", "sub"))
        self.put("victim.txt", b"keep\n")
        os.symlink(self.path("victim.txt"), self.path("out", "top"))
        r = self.kelpa("-o", "a.zip", "-d", "out")
        self.assertRun(r, status=2, err=not_directory("out/sub", "sub/file"))
        self.assertVictimUntouched()
        # The final component is replaced, never written through.
        self.assertFalse(os.path.islink(self.path("out", "top")))
        self.assertEqual(self.read("out", "top"), b"new top\n")
        self.assertEqual(self.read("victim.txt"), b"keep\n")

    def test_directory_swapped_for_a_link_during_a_question(self):
        # While the overwrite question waits, the directory of the members
        # before it becomes a link: the next member in it is refused.
        a = Archive()
        a.add("d/x", b"x\n")
        a.add("d/y", b"y\n")
        a.add("d/z", b"z\n")
        self.zip(a)
        self.put("out/d/y", b"old\n")
        proc = subprocess.Popen([harness.kelpa_bin(), "a.zip", "-d", "out"], cwd=self.tmp,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=harness.clean_env())
        question = b"replace out/d/y? [y]es, [n]o, [A]ll, [N]one, [r]ename: "
        seen = b""
        while not seen.endswith(question):
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        os.rename(self.path("out", "d"), self.path("out", "d.moved"))
        os.symlink(self.victim, self.path("out", "d"))
        out, err = proc.communicate(b"n\n", timeout=60)
        self.assertEqual(proc.returncode, 2, (out, seen + err))
        self.assertEqual((seen + err).decode(), question.decode() + not_directory("out/d", "d/z"))
        self.assertVictimUntouched()

    def test_typed_name_may_leave_the_directory(self):
        a = Archive()
        a.add("f", b"new\n")
        self.zip(a)
        self.put("out/f", b"old\n")
        elsewhere = self.path("elsewhere", "f")
        r = self.kelpa("a.zip", "-d", "out", stdin=("r\n%s\n" % elsewhere).encode())
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("elsewhere", "f"), b"new\n")
        self.assertEqual(self.read("out", "f"), b"old\n")


if __name__ == "__main__":
    unittest.main()
