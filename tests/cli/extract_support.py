"""Helpers shared by the extraction tests: the progress-line format, the
member time of zipfix's default DOS stamp, and a test case that writes an
archive and reads back what Kelpa made of it."""

import os
import zipfile

from harness import TempDirTest
from zipfix import Archive

# zipfix's default DOS stamp, 1996-01-15 12:34:56, as a Unix time under TZ=UTC.
MEMBER_TIME = 821709296


def progress(stem, name, label="", ending=""):
    return "%8sing: %-22s  %s%s" % (stem, name, label, ending)


def extracted(name, label=""):
    """The whole line of a stored member extracted without trouble."""
    return progress("extract", name, label) + "\n"


def tested(name):
    return progress("test", name) + " OK\n"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def header_offsets(data_path):
    """Absolute offsets of the local headers, as Python's zipfile finds them."""
    with zipfile.ZipFile(data_path) as z:
        return [i.header_offset for i in z.infolist()]


class ExtractCase(TempDirTest):
    def zip(self, archive, name="a.zip", **build):
        data = archive.build(**build) if isinstance(archive, Archive) else archive
        self.put(name, data)
        return name

    def read(self, *parts):
        p = self.path(*parts)
        if not os.path.lexists(p):
            return None
        with open(p, "rb") as fh:
            return fh.read()

    def assertRun(self, r, out=None, err=None, status=0):
        if out is not None:
            self.assertEqual(r.stdout, out, r)
        if err is not None:
            self.assertEqual(r.stderr, err, r)
        self.assertEqual(r.status, status, r)
