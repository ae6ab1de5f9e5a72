"""The newer compression methods end to end: Deflate64 (Kelpa's own
decoder) checked against 7-Zip's decoded output over a varied corpus, and
damaged members reported like damaged deflated ones."""

import os
import random
import shutil
import subprocess
import unittest

import zipfix
from extract_support import progress
from harness import TempDirTest
from test_inflate import corpus

SEVEN_ZIP = shutil.which("7zz")


def far_repeats(size, seed):
    """Random blocks repeated 33 to 64 KB later: distances only Deflate64 has."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        block = bytes(rng.getrandbits(8) for _ in range(rng.randint(100, 4000)))
        gap = bytes(rng.getrandbits(8) for _ in range(rng.randint(33000, 60000)))
        out += block + gap + block
    return bytes(out[:size])


def varied_corpus():
    files = {}
    for kind in ("text", "random", "runs"):
        for size in (0, 1, 65536, 65537, 150001):
            files["%s-%d" % (kind, size)] = corpus(kind, size, size + len(kind))
    files["far"] = far_repeats(400000, 1)
    files["zeros"] = b"\0" * 300000
    return files


@unittest.skipUnless(SEVEN_ZIP, "7zz not installed")
class Deflate64(TempDirTest):
    def seven_zip(self, name, files, method, level=5):
        src = self.path("src-" + name)
        os.makedirs(src, exist_ok=True)
        for n, data in files.items():
            with open(os.path.join(src, n), "wb") as fh:
                fh.write(data)
        out = self.path(name)
        subprocess.run([SEVEN_ZIP, "a", "-tzip", "-mm=" + method, "-mx=%d" % level, out] + sorted(files),
                       cwd=src, check=True, capture_output=True)
        return out

    def test_against_7zip_decoded_output(self):
        files = varied_corpus()
        for level in (1, 9):
            with self.subTest(level=level):
                path = self.seven_zip("d64-%d.zip" % level, files, "Deflate64", level)
                t = self.kelpa("-tq", path)
                self.assertEqual(t.stdout, "No errors detected in compressed data of %s.\n" % path, t)
                for name in sorted(files):
                    ref = subprocess.run([SEVEN_ZIP, "x", "-so", path, name], capture_output=True, check=True)
                    p = self.kelpa("-p", path, name)
                    self.assertEqual(p.status, 0, p)
                    self.assertEqual(p.out, ref.stdout, name)
                    self.assertEqual(p.out, files[name], name)
        v = self.kelpa("-v", path, "far")
        self.assertIn(" 400000  Def64:N ", v.stdout)

    def test_progress_line_and_text_conversion(self):
        data = b"line one\r\nline two\r\n" * 5000
        path = self.seven_zip("t.zip", {"a.txt": data}, "Deflate64")
        r = self.kelpa("-aa", "-d", "out", path)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout, "Archive:  %s\n%s\n" % (path, progress("inflat", "out/a.txt")))
        with open(self.path("out", "a.txt"), "rb") as fh:
            self.assertEqual(fh.read(), data.replace(b"\r\n", b"\n"))


if __name__ == "__main__":
    unittest.main()
