"""Shared helpers of the end-to-end tests of the `sstable` command-line tool
(cli_*_test.py): running the binary, escaping, waiting, counting opens, and
the two fixtures that make tables.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable.
"""

import ctypes
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

TOOL = os.environ.get("SSTABLE_TOOL", os.path.join("build", "tools", "sstable"))
# The binary runs under a sanitizer (SSTABLE_SANITIZED=1, set by ctest).
SANITIZED = os.environ.get("SSTABLE_SANITIZED", "0") not in ("", "0", "OFF")


def escape(data):
    out = []
    for b in data:
        c = chr(b)
        if c == "\t":
            out.append("\\t")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\\":
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def run(*args, stdin=b"", stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([TOOL] + [str(a) for a in args], input=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=60,
                          preexec_fn=preexec_fn)


def wait_for(predicate, seconds=10):
    deadline = time.time() + seconds
    while not predicate():
        if time.time() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.01)


class OpenCounter:
    """Counts the opens of files by any process through inotify (IN_OPEN).

    stat, access and reads are no opens. The kernel merges an event into the
    unread one before it only when both are identical, so the reads and
    closes watched too keep two opens of a file apart.
    """

    IN_ACCESS, IN_CLOSE_NOWRITE, IN_OPEN = 0x1, 0x10, 0x20
    IN_Q_OVERFLOW = 0x4000

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.paths = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(
                self.fd, os.fsencode(path),
                self.IN_OPEN | self.IN_ACCESS | self.IN_CLOSE_NOWRITE)
            if wd < 0:
                raise OSError(ctypes.get_errno(), path)
            self.paths[wd] = path
        self.opens = dict.fromkeys(paths, 0)

    def counts(self):
        """The opens of each path since the counter started."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.opens
            at = 0
            while at < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, at)
                if mask & self.IN_Q_OVERFLOW:
                    raise AssertionError("inotify queue overflow")
                if mask & self.IN_OPEN:
                    self.opens[self.paths[wd]] += 1
                at += 16 + length

    def close(self):
        os.close(self.fd)


class ToolCase(unittest.TestCase):
    """A fresh directory and 3,002 entries with repeated keys and every
    byte that needs escaping; builds tables of them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_cli_test.")
        rnd = random.Random(42)
        alphabet = [b"\x00", b"\t", b"\n", b"\\", b"\xff", b"a", b"b", b"z"]
        self.entries = []
        for i in range(3000):
            key = b"k%04d" % rnd.randrange(2000) + b"".join(
                rnd.choice(alphabet) for _ in range(rnd.randrange(3)))
            value = bytes(rnd.randrange(256) for _ in range(rnd.randrange(30)))
            self.entries.append((key, value))
        self.entries.append((b"", b"empty key"))
        self.entries.append((b"empty value", b""))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def lines(self, entries, hex_mode=False):
        fmt = (lambda b: b.hex()) if hex_mode else escape
        return "".join("%s\t%s\n" % (fmt(k), fmt(v)) for k, v in entries)

    def build(self, name, entries, *options):
        out = self.path(name)
        r = run("build", out, *options,
                stdin=self.lines(entries, "--hex" in options).encode())
        self.assertEqual(0, r.returncode, r.stderr)
        return out

    def model(self):
        # Stable sort: equal keys keep their input order.
        return sorted(self.entries, key=lambda e: e[0])


class SetsCase(unittest.TestCase):
    """A fresh directory (with tmp/) and 6,000 entries with distinct
    keys, for spilled builds, shard sets, merges and table lists."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_cli_sets.")
        os.mkdir(self.path("tmp"))
        rnd = random.Random(7)
        keys = rnd.sample(range(10 ** 6), 6000)
        # Distinct keys: every order of equal keys is the same.
        self.entries = [(b"key%06d" % k, bytes(rnd.randrange(256)
                         for _ in range(rnd.randrange(40)))) for k in keys]

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, entries):
        return "".join("%s\t%s\n" % (escape(k), escape(v))
                       for k, v in entries).encode()

    def snapshot(self):
        """Name and bytes of every file in the directory."""
        files = {}
        for name in os.listdir(self.dir):
            if os.path.isfile(self.path(name)):
                with open(self.path(name), "rb") as f:
                    files[name] = f.read()
        return files
