"""Member names and comments as current archivers write them: UTF-8 names
marked by flag bit 11, the Unicode path and comment blocks (0x7075, 0x6375)
with their CRC-32 checks, and code-page-437 names from MS-DOS, OS/2 and
NTFS hosts shown in UTF-8 when the locale is UTF-8.  The final name is the
one extracted, matched, listed and checked by the path mapper.
"""

import os
import shutil
import subprocess
import unittest
import zipfile
import zlib

from extract_support import ExtractCase, extracted
from test_hostile import DIR, Case, TableCase, archive, conversion_failed
from zipfix import Archive, extra_block, unicode_extra

UTF8 = {"LC_ALL": "C.UTF-8"}
ARCHIVE = "Archive:  a.zip\n"

# Every byte from 0x80 up, in four names short enough for any file system.
HIGH_BYTES = [bytes(range(start, start + 32)) for start in range(0x80, 0x100, 32)]


def utf8(stored):
    """What Kelpa should make of a code-page-437 name."""
    return stored.decode("cp437").encode("utf-8")


def have(tool):
    return shutil.which(tool) is not None


class CodePage437(ExtractCase):
    def names_on_disk(self, top="out"):
        return sorted(os.fsencode(n) for n in os.listdir(self.path(top)))

    def test_names_by_host_and_locale(self):
        a = Archive()
        for host in (0, 6, 11):
            for i, stored in enumerate(HIGH_BYTES):
                a.add(b"h%d-%d-" % (host, i) + stored, b"x", host=host)
        a.add(b"unix-\x82", b"x", host=3)                  # other hosts: as stored
        a.add(b"marked-utf8-\xc3\xa9", b"x", host=0, flags=0x800)
        a.add(b"ascii", b"x", host=0)
        self.zip(a)
        r = self.kelpa("-q", "a.zip", "-d", "out", **UTF8)
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        want = [b"h%d-%d-" % (host, i) + utf8(stored)
                for host in (0, 6, 11) for i, stored in enumerate(HIGH_BYTES)]
        want += [b"unix-\x82", b"marked-utf8-\xc3\xa9", b"ascii"]
        self.assertEqual(self.names_on_disk(), sorted(want))

        # In the C locale every name is written as stored.
        r = self.kelpa("-q", "a.zip", "-d", "c", LC_ALL="C")
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"h0-0-" + HIGH_BYTES[0], self.names_on_disk("c"))

    def test_final_name_everywhere(self):
        a = Archive()
        a.add(b"CAF\x82.TXT", b"coffee", host=0)
        a.add(b"README", b"r", host=0)
        self.zip(a)
        # Matching sees the translated name; -L folds only A to Z after it.
        r = self.kelpa("-L", "a.zip", "caf\u00e9*", "-d", "out", **UTF8)
        # The progress line pads the name by bytes, as printf does.
        self.assertEqual(r.out, b"Archive:  a.zip\n%8sing: %-22s  \n" % (b"extract", utf8(b"out/caf\x82.txt")), r)
        self.assertEqual(self.names_on_disk(), [b"caf\xc3\xa9.txt"])
        r = self.kelpa("-l", "a.zip", **UTF8)
        self.assertIn("      6  01-15-96  12:34   CAF\u00e9.TXT\n".encode(), r.out)
        r = self.lystrel("-s", "a.zip", "CAF\u00e9.TXT", **UTF8)
        self.assertTrue(r.out.endswith(b" stor 15-Jan-96 12:34 CAF\xc3\xa9.TXT\n"), r)
        # The test pass compares the local name by its stored bytes: the
        # translation is no difference.
        r = self.kelpa("-t", "a.zip", **UTF8)
        self.assertEqual((r.status, r.err), (0, b""), r)


class UnicodeBlocks(ExtractCase):
    def test_unicode_path_replaces_a_matching_name(self):
        a = Archive()
        a.add("old-name", b"1", extra=unicode_extra("neu-\u00e9", "old-name"))
        a.add("renamed", b"2", extra=unicode_extra("stale", "before-rename"))
        # Only the central directory carries the block: no local-name warning.
        a.add(b"DOS\x82", b"3", host=0, central_extra=unicode_extra("dos-\u00fc", b"DOS\x82"))
        self.zip(a)
        r = self.kelpa("a.zip", "neu-*", "renamed", "dos-*", "-d", "out", LC_ALL="C")
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["dos-\u00fc", "neu-\u00e9", "renamed"])

        r = self.lystrel("-v", "a.zip", "neu-*", "renamed")
        label = lambda s: "\n    %-48s" % s
        self.assertIn("  - A subfield with ID 0x7075 (Unicode path) and 11 data bytes."
                      + label("Unicode name:") + "neu-\u00e9".encode().decode("latin-1")
                      + label("CRC-32 of the stored name:"), r.stdout)
        self.assertIn(" (matches the stored name)\n", r.stdout)
        self.assertIn(label("Unicode name:") + "stale" + label("CRC-32 of the stored name:"),
                      r.stdout)
        self.assertIn(" (not the stored name's: ignored)\n", r.stdout)

    def test_unicode_comment(self):
        a = Archive()
        a.add("kept", b"1", comment=b"plain", extra=unicode_extra("Gr\u00fc\u00dfe", b"plain", comment=True))
        a.add("stale", b"2", comment=b"changed", extra=unicode_extra("old", b"before", comment=True))
        self.zip(a)
        r = self.kelpa("-v", "a.zip")
        self.assertIn("   kept\nGr\u00fc\u00dfe\n".encode(), r.out)
        self.assertIn(b"   stale\nchanged\n", r.out)
        r = self.lystrel("-v", "a.zip", "kept")
        self.assertIn("begins ----------------------------\nGr\u00fc\u00dfe\n--".encode(), r.out)
        self.assertIn("\n    %-48s%s\n    %-48s%08x\n" % ("Unicode comment:", "7 bytes",
                      "CRC-32 of the stored comment:", zlib.crc32(b"plain")), r.stdout)

    def test_long_unicode_name_is_cut_between_characters(self):
        long_name = "\u00e9" * 600   # 1200 bytes of UTF-8
        a = Archive()
        a.add("short", b"1", extra=unicode_extra(long_name, "short"))
        self.zip(a)
        r = self.kelpa("-l", "a.zip")
        cut = ("\u00e9" * 511).encode()   # 1022 bytes: the next character would not fit
        self.assertIn(b"   " + cut + b"\n", r.out)
        self.assertIn(b"warning:  filename too long--truncating.\n[ " + cut + b" ]\n", r.err)


class Peers(ExtractCase):
    NAMES = ["caf\u00e9.txt", "\u65e5\u672c.txt", "plain.txt"]

    def check(self, args=("-q", "a.zip", "-d", "out")):
        r = self.kelpa(*args, LC_ALL="C")
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.assertEqual(sorted(os.listdir(self.path("out"))), sorted(self.NAMES))
        r = self.kelpa("-l", "a.zip", LC_ALL="C")
        for name in self.NAMES:
            self.assertIn(("   " + name + "\n").encode(), r.out)

    def sources(self):
        os.makedirs(self.path("src"))
        for name in self.NAMES:
            self.put(os.path.join("src", name), name.encode())

    def test_python_zipfile_marks_utf8(self):
        with zipfile.ZipFile(self.path("a.zip"), "w") as z:
            for name in self.NAMES:
                info = zipfile.ZipInfo(name)
                info.create_system = 0   # a FAT host would mean code page 437 without bit 11
                z.writestr(info, name.encode())
        self.check()

    @unittest.skipUnless(have("bsdtar"), "bsdtar is not installed")
    def test_bsdtar(self):
        self.sources()
        subprocess.run(["bsdtar", "--format", "zip", "-cf", self.path("a.zip")] + self.NAMES,
                       cwd=self.path("src"), check=True, env=dict(os.environ, **UTF8))
        self.check()

    @unittest.skipUnless(have("7zz"), "7zz is not installed")
    def test_7zip(self):
        self.sources()
        subprocess.run(["7zz", "a", "-tzip", self.path("a.zip")] + self.NAMES, cwd=self.path("src"),
                       check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, **UTF8))
        self.check()


# Bad names and blocks: ignored or refused like the header value they stand
# for, and the path rules hold for the final name.
def named(stored, unicode_name, **fields):
    return (stored, b"data", dict(extra=unicode_extra(unicode_name, stored), **fields))


BAD_CASES = [
    Case("unicode path of another version",
         archive(("kept", b"data", dict(extra=unicode_extra("other", "kept", version=2)))),
         ["a.zip", "-d", "o"], {"o": DIR, "o/kept": b"data"}, out=ARCHIVE + extracted("o/kept")),
    Case("unicode path too short for its CRC",
         archive(("kept", b"data", dict(extra=extra_block(0x7075, b"\x01\x00\x00")))),
         ["a.zip", "-d", "o"], {"o": DIR, "o/kept": b"data"}, out=ARCHIVE + extracted("o/kept")),
    Case("unicode path running past the field",
         archive(("kept", b"data", dict(extra=unicode_extra("other", "kept")[:-2]))),
         ["a.zip", "-d", "o"], {"o": DIR, "o/kept": b"data"}, out=ARCHIVE + extracted("o/kept")),
    Case("unicode name holding NUL",
         archive(named("kept", "evil\0.txt")),
         ["a.zip", "-d", "o"], {"o": DIR, "o/kept": b"data"}, out=ARCHIVE + extracted("o/kept")),
    Case("empty unicode name",
         archive(named("kept", "")),
         ["a.zip", "-d", "o"], {"o": DIR, "o/kept": b"data"}, out=ARCHIVE + extracted("o/kept")),
    Case("unicode name climbs out",
         archive(named("innocent", "../../evil")),
         ["a.zip", "-d", "o"], {"o": DIR, "o/evil": b"data"}, out=ARCHIVE + extracted("o/evil")),
    Case("absolute unicode name",
         archive(named("innocent", "/tmp/evil")),
         ["a.zip", "-d", "o"], {"o": DIR, "o/tmp": DIR, "o/tmp/evil": b"data"},
         out=ARCHIVE + extracted("o/tmp/evil")),
    Case("unicode name maps to dot-dot",
         archive(named("innocent", "..")),
         ["a.zip", "-d", "o"], {"o": DIR}, out=ARCHIVE, err=conversion_failed(".."), status=2),
    Case("invalid UTF-8 under bit 11 is used as stored",
         archive((b"bad-\xff\xc3", b"data", dict(flags=0x800, host=0))),
         ["-l", "a.zip"], {},
         out=ARCHIVE + " Length    Date    Time    Name\n ------    ----    ----    ----\n"
         "      4  01-15-96  12:34   bad-\xff\xc3\n ------                    -------\n"
         "      4                    1 file\n"),
]


class BadInput(TableCase):
    def test_cases(self):
        self.run_cases(BAD_CASES, **UTF8)


if __name__ == "__main__":
    unittest.main()
