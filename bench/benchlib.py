"""Helpers shared by the benchmark scripts: the command line, the
environment the programs run in, timing, peak RSS and test archives."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TIME = "/usr/bin/time"

# The date and time of every member written here.
DATE_TIME = (2024, 5, 6, 7, 8, 10)

# Measures the peak RSS of a command from a fresh, small child, so that the
# pages of this process (which a forked child shares until it executes the
# command) are not counted.
RSS_CHILD = """
import os, resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def arguments(doc, runs):
    """The path of kelpa (default: build/kelpa) and --runs, whose default is
    runs; doc is the script's docstring."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("kelpa", nargs="?", default=os.path.join(REPO, "build", "kelpa"))
    ap.add_argument("--runs", type=int, default=runs, help="runs per command; the best is kept")
    return ap.parse_args()


def env():
    """The environment without Kelpa's option variables, in UTC and the C
    locale."""
    e = {k: v for k, v in os.environ.items()
         if k not in ("KELPA", "KELPAOPT", "LYSTREL", "LYSTRELOPT")}
    e["TZ"] = "UTC"
    e["LC_ALL"] = "C"
    return e


def run_once(cmd, fresh_dir=None):
    """Wall time of one run, output discarded.  With fresh_dir, that
    directory is made empty first, outside the timing."""
    if fresh_dir is not None:
        if os.path.exists(fresh_dir):
            shutil.rmtree(fresh_dir)
        os.mkdir(fresh_dir)
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(cmd), r.returncode))
    return elapsed


def best_time(cmd, runs, fresh_dir=None):
    return min(run_once(cmd, fresh_dir) for _ in range(runs))


def peak_rss(cmd):
    """Peak resident set size of cmd in KiB, and how it was measured."""
    if os.access(TIME, os.X_OK):
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.run([TIME, "-o", out.name, "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env(), check=True)
            return int(out.read().split()[-1]), TIME
    r = subprocess.run([sys.executable, "-S", "-c", RSS_CHILD] + cmd, capture_output=True,
                       env=env(), check=True, text=True)
    return int(r.stdout.split()[-1]), "getrusage in a fresh child"


def member_name(i):
    """The name of member i: a thousand members to a directory."""
    return "dir%02d/member%05d.txt" % (i // 1000, i)


def build_archive(path, members):
    """Stored members with short contents (each its own name), written by
    Python's zipfile."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(members):
            name = member_name(i)
            info = zipfile.ZipInfo(name, DATE_TIME)
            z.writestr(info, name.encode())
