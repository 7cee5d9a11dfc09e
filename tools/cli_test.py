"""End-to-end tests of the `sstable` command-line tool.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable.
"""

import ctypes
import os
import random
import re
import resource
import shutil
import signal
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


class VersionTest(unittest.TestCase):

    def test_version_is_the_projects(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            project = re.search(r"project\(sstable VERSION ([0-9.]+)",
                                f.read()).group(1)
        r = run("--version")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b"sstable %s\n" % project.encode(), r.stdout)


class ToolTest(unittest.TestCase):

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

    def test_failed_builds_name_the_cause_once(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        def one_descriptor():
            # Beside the standard streams, one: the loader's, then the
            # source table's (opened once), none left for the output.
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        big = "".join("k%06d\t%s\n" % (i, "v" * 40) for i in range(3000))
        source = self.build("source.sst", [(b"k%06d" % i, b"v" * 40)
                                           for i in range(3000)])
        nodir = self.path("no/such")
        cases = [
            # (what, command line, input, limit, message after "sstable: ")
            ("file size limit", ["build", "OUT"], big, small_files,
             "cannot write OUT: File too large"),
            ("file size limit, sorted", ["build", "OUT", "--sorted"], big,
             small_files, "cannot write OUT: File too large"),
            ("file size limit, spilled",
             ["build", "OUT", "--memory-limit", "4096"], big, small_files,
             "cannot write OUT: File too large"),
            ("file size limit, merge", ["merge", "OUT", source], "",
             small_files, "cannot write OUT: File too large"),
            ("file size limit, shard set",
             ["shard", "OUT", "--shards", "2"], big, small_files,
             "cannot write OUT-0000"),
            ("missing directory", ["build", nodir + "/t.sst"], big, None,
             "output directory %s does not exist" % nodir),
            ("empty build", ["build", "OUT"], "", None,
             "the input holds no entries; no table written"),
        ]
        # UndefinedBehaviorSanitizer needs a free descriptor (a pipe) to
        # check an object's type, so with none left it reports a false
        # "invalid vptr"; the case runs in the plain build only.
        if not SANITIZED:
            cases.append(
                ("no descriptor", ["merge", "OUT", source], "", one_descriptor,
                 "cannot write OUT: Too many open files"))
        for what, args, text, limit, message in cases:
            out = self.path("out-%d.sst" % len(os.listdir(self.dir)))
            args = [a.replace("OUT", out) for a in args]
            r = run(*args, stdin=text.encode(), preexec_fn=limit)
            self.assertEqual(1, r.returncode, what)
            want = ("sstable: " + message.replace("OUT", out)).encode()
            self.assertTrue(r.stderr.startswith(want), (what, r.stderr))
            # The path a message names is named once.
            for named in (out, source, nodir):
                self.assertLessEqual(r.stderr.count(named.encode()), 1,
                                     (what, r.stderr))
            self.assertFalse(os.path.exists(out), what)

    def test_build_option_limits_and_defaults_are_the_librarys(self):
        text = "".join("k%05d\tvalue\n" % i for i in range(3000)).encode()
        refused = [
            (["--block-size", "0"], "block size must be 1 to 1073741824, "
             "not 0"),
            (["--block-size", "1073741825"], "block size must be 1 to "
             "1073741824, not 1073741825"),
            (["--threads", "0"], "threads must be 1 to 256, not 0"),
            (["--threads", "257"], "threads must be 1 to 256, not 257"),
            (["--codec", "brotli"], "unknown codec brotli (none, lzo, zlib,"
             " gzip or snappy)"),
            (["--sorted", "--memory-limit", "4096"],
             "a memory limit has no use"),
        ]
        for options, message in refused:
            r = run("build", self.path("x.sst"), *options, stdin=text)
            self.assertEqual(1, r.returncode, options)
            self.assertIn(message.encode(), r.stderr, options)
        for shards in ("0", "100000"):
            r = run("shard", self.path("set"), "--shards", shards, stdin=text)
            self.assertEqual(1, r.returncode, shards)
            self.assertIn(b"shard count must be 1 to 99999, not " +
                          shards.encode(), r.stderr)
        self.assertEqual([], os.listdir(self.dir))
        for options in (["--block-size", "1"], ["--block-size", "1073741824"],
                        ["--threads", "1"], ["--threads", "256"],
                        ["--memory-limit", "0"], ["--codec", "snappy"]):
            r = run("build", self.path("ok.sst"), *options, stdin=text)
            self.assertEqual(0, r.returncode, (options, r.stderr))
        # The defaults: the file of the library's defaults given by hand.
        files = {}
        for name, options in (("default", []),
                              ("given", ["--block-size", "4096",
                                         "--codec", "none"]),
                              ("64k", ["--block-size", "65536"])):
            r = run("build", self.path(name), *options, stdin=text)
            self.assertEqual(0, r.returncode, r.stderr)
            with open(self.path(name), "rb") as f:
                files[name] = f.read()
        self.assertEqual(files["default"], files["given"])
        self.assertNotEqual(files["default"], files["64k"])

    def test_library_flags_before_the_command(self):
        table = self.build("t.sst", [(b"k%04d" % i, b"v%04d" % i)
                                     for i in range(500)])
        # A value byte changed under its block's checksum: refused by
        # default, read with the check turned off.
        with open(table, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"v0250"))
            f.write(b"w")
        self.assertEqual(1, run("get", table, "k0250").returncode)
        for flag in ("--check_block_checksums=false",
                     "--nocheck_block_checksums"):
            r = run(flag, "get", table, "k0250")
            self.assertEqual(0, r.returncode, (flag, r.stderr))
            self.assertEqual(b"w0250\n", r.stdout)
        for args, message in (
                (["--no_such_flag=1"], b"unknown option --no_such_flag=1"),
                (["--sstable_max_open_files"],
                 b"unknown option --sstable_max_open_files"),
                (["--sstable_max_open_files=-1"], b"does not take this value"),
                (["--check_block_checksums=maybe"],
                 b"does not take this value")):
            r = run(*(args + ["get", table, "k0250"]))
            self.assertEqual(1, r.returncode, args)
            self.assertIn(message, r.stderr, args)

    def test_help_for_every_command(self):
        for command in ["build", "get", "scan", "info", "verify", "demo"]:
            r = run(command, "--help")
            self.assertEqual(0, r.returncode)
            self.assertIn(b"usage: sstable " + command.encode(), r.stdout)
        self.assertEqual(0, run("--help").returncode)
        self.assertEqual(1, run().returncode)
        r = run("frobnicate")
        self.assertEqual(1, r.returncode)
        self.assertEqual(1, r.stderr.count(b"\n"))

    def test_scan_output_rebuilds_the_table(self):
        expected = self.lines(self.model()).encode()
        for codec in ["none", "lzo", "zlib", "gzip", "snappy"]:
            table = self.build("t-" + codec, self.entries, "--codec", codec,
                               "--block-size", "512")
            r = run("scan", table)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(expected, r.stdout, codec)
            again = self.path("again-" + codec)
            r = run("build", again, "--sorted", "--codec", codec,
                    "--block-size", "512", stdin=r.stdout)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(expected, run("scan", again).stdout)
            with open(table, "rb") as a, open(again, "rb") as b:
                self.assertEqual(a.read(), b.read(), codec)  # same bytes
            self.assertEqual(0, run("verify", again).returncode)

    def test_hex_round_trip(self):
        table = self.build("hex", self.entries, "--hex")
        r = run("scan", table, "--hex")
        self.assertEqual(self.lines(self.model(), hex_mode=True).encode(),
                         r.stdout)

    def test_get(self):
        table = self.build("get", self.entries)
        first = {}
        for k, v in self.entries:
            first.setdefault(k, v)
        key, value = self.entries[10]
        r = run("get", table, escape(key))
        self.assertEqual(0, r.returncode)
        self.assertEqual((escape(first[key]) + "\n").encode(), r.stdout)
        r = run("get", table, "--raw", escape(key))
        self.assertEqual(first[key], r.stdout)
        r = run("get", table, "--hex", key.hex())
        self.assertEqual((first[key].hex() + "\n").encode(), r.stdout)
        r = run("get", table, "no such key")
        self.assertEqual(2, r.returncode)
        self.assertEqual(b"", r.stdout)
        r = run("get", table, "no such key", escape(key))
        self.assertEqual(2, r.returncode)
        self.assertEqual((escape(first[key]) + "\n").encode(), r.stdout)
        self.assertEqual(0, run("get", table, "empty value").returncode)
        self.assertEqual(1, run("get", table, "bad\\q").returncode)

    def test_scan_ranges_against_model(self):
        table = self.build("scan", self.entries, "--block-size", "256")
        model = self.model()
        cases = [
            (["--from", "k0500", "--to", "k0600"],
             [e for e in model if b"k0500" <= e[0] < b"k0600"]),
            (["--prefix", "k012"], [e for e in model if e[0].startswith(b"k012")]),
            (["--prefix", "k012", "--from", "k0125"],
             [e for e in model if e[0].startswith(b"k012") and e[0] >= b"k0125"]),
            (["--limit", "7"], model[:7]),
            (["--reverse"], model[::-1]),
            (["--reverse", "--from", "k0500", "--to", "k0600", "--limit", "5"],
             [e for e in model if b"k0500" <= e[0] < b"k0600"][::-1][:5]),
            (["--reverse", "--prefix", "k19"],
             [e for e in model if e[0].startswith(b"k19")][::-1]),
            (["--from", "zzz"], []),
            (["--limit", "0"], []),
        ]
        for options, expected in cases:
            r = run("scan", table, *options)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(self.lines(expected).encode(), r.stdout, options)
        r = run("scan", table, "--keys-only", "--limit", "3")
        self.assertEqual("".join(escape(k) + "\n" for k, _ in model[:3]).encode(),
                         r.stdout)

    def test_scan_of_a_view_stops_at_a_damaged_member(self):
        # Tables a, b and c; block 2 of b damaged. A scan over the view,
        # bounded or not, forwards or backwards, exits 1 naming b, having
        # printed none of the keys that come after b's failure.
        paths = []
        for prefix in "abc":
            entries = [(b"%s%02d" % (prefix.encode(), i), b"v")
                       for i in range(20)]
            paths.append(self.build(prefix, entries, "--block-size", "40"))
        with open(paths[1], "r+b") as f:
            data = f.read()
            at = -1
            for _ in range(3):
                at = data.index(b"DATABLK*", at + 1)
            f.seek(at)
            f.write(b"XXXXXXXX")
        view = ",".join(paths)
        for options, unreached in [([], b"c"), (["--to", "c"], b"c"),
                                   (["--reverse", "--from", "b", "--to", "c"],
                                    b"a"),
                                   (["--reverse"], b"a")]:
            r = run("scan", view, "--keys-only", *options)
            self.assertEqual(1, r.returncode, options)
            self.assertIn(paths[1].encode(), r.stderr, options)
            keys = r.stdout.split()
            self.assertTrue(keys, options)
            self.assertFalse([k for k in keys if k.startswith(unreached)],
                             options)

    def test_reverse_scan_seeks_to_the_end_of_its_range(self):
        # The last block is damaged: a scan that walked down from the last
        # entry would fail there; one that seeks to --to or past --prefix
        # never reads it, also in a merged view.
        table = self.build("top", self.entries, "--block-size", "256")
        with open(table, "r+b") as f:
            data = f.read()
            f.seek(data.rindex(b"DATABLK*"))
            f.write(b"XXXXXXXX")
        model = self.model()
        other = self.path("other")
        self.assertEqual(0, run("build", other, stdin=b"k0\t1\n").returncode)
        cases = [
            (["--to", "k1500"], lambda k: k < b"k1500"),
            (["--to", "k1500", "--from", "k1490"],
             lambda k: b"k1490" <= k < b"k1500"),
            (["--prefix", "k12"], lambda k: k.startswith(b"k12")),
            (["--prefix", "k12", "--to", "k125"],
             lambda k: k.startswith(b"k12") and k < b"k125"),
        ]
        views = ((table, []), (table + "," + other, [(b"k0", b"1")]))
        for tables, extra in views:
            r = run("scan", tables, "--reverse")
            self.assertEqual(1, r.returncode)
            for options, inside in cases:
                want = sorted([e for e in model + extra if inside(e[0])],
                              key=lambda e: e[0])
                r = run("scan", tables, "--reverse", *options)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(self.lines(want[::-1]).encode(), r.stdout,
                                 options)

    def test_info_and_metadata(self):
        table = self.build("info", self.entries, "--codec", "snappy",
                           "--meta", "owner=me", "--meta", "tab=a\\tb")
        r = run("info", table)
        self.assertEqual(0, r.returncode, r.stderr)
        text = r.stdout.decode()
        self.assertIn("entries:                 %d" % len(self.entries), text)
        self.assertIn("codec:                   snappy (4)", text)
        self.assertIn("owner = me", text)
        self.assertIn("tab = a\\tb", text)
        self.assertIn("compression ratio:", text)
        self.assertIn("com.quorvel.util.Bytes$ByteArrayComparator", text)

    def test_info_counts_a_view_beyond_an_int(self):
        # Two tables whose trailers each claim 1.5e9 entries (the big-endian
        # field 12 bytes before the end).
        for name in ("big1", "big2"):
            table = self.build(name, self.entries[:1])
            with open(table, "r+b") as f:
                f.seek(-12, os.SEEK_END)
                f.write((1500000000).to_bytes(4, "big"))
        r = run("info", self.path("big*"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"2 in 1 set(s), 3000000000 entries", r.stdout)

    def test_each_table_is_opened_once_per_command(self):
        one = self.build("one.sst", [(b"a", b"1"), (b"b", b"2")])
        two = self.build("two.sst", [(b"c", b"3")])
        both = one + "," + two
        for args in (["get", one, "a"], ["scan", one], ["info", one],
                     ["verify", one], ["get", both, "c"], ["scan", both],
                     ["info", both], ["verify", both]):
            counter = OpenCounter([one, two])
            r = run(*args)
            self.assertEqual(0, r.returncode, (args, r.stderr))
            want = {one: 1, two: 1 if both in args else 0}
            self.assertEqual(want, counter.counts(), args)
            counter.close()
        # Shard names: the set checks read the opened tables' items.
        out = self.path("set")
        r = run("shard", out, "--shards", "2",
                stdin=b"a\t1\nb\t2\nc\t3\n")
        self.assertEqual(0, r.returncode, r.stderr)
        shards = [out + "-%05d-of-00002" % i for i in range(2)]
        for command in ("get", "scan", "info", "verify"):
            counter = OpenCounter(shards)
            args = [command, out + "-*"] + (["a"] if command == "get" else [])
            r = run(*args)
            self.assertEqual(0, r.returncode, (args, r.stderr))
            self.assertEqual(dict.fromkeys(shards, 1), counter.counts(), args)
            counter.close()

    def test_verify_reports_damage(self):
        table = self.build("verify", self.entries, "--block-size", "1024")
        r = run("verify", table)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"OK:", r.stdout)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # The key of the first item of a later block sorts before everything.
        pos = data.index(b"DATABLK*", 8) + 16
        data[pos] = 0x00
        damaged = self.path("damaged")
        with open(damaged, "wb") as f:
            f.write(bytes(data))
        r = run("verify", damaged)
        self.assertEqual(1, r.returncode)
        self.assertRegex(r.stdout.decode(), r"block \d+ at offset \d+: ")
        self.assertIn(b"FAILED", r.stdout)

    def test_a_file_named_twice_is_read_once(self):
        table = self.build("e.sst", [(b"k1", b"v1"), (b"k2", b"v2")])
        os.symlink(table, self.path("link.sst"))
        once = self.lines([(b"k1", b"v1"), (b"k2", b"v2")]).encode()
        for listed in (table + "," + table, table + "," + self.path("e.*"),
                       self.path("link.sst") + "," + table):
            r = run("scan", listed)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(once, r.stdout, listed)
            r = run("verify", listed)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertIn(b"OK: 2 entries in 1 data blocks", r.stdout, listed)
        merged = self.path("dup.sst")
        r = run("merge", merged, table, table, self.path("link.sst"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(once, run("scan", merged).stdout)

    def test_damaged_files_give_one_line_errors(self):
        table = self.build("ok", self.entries)
        with open(table, "rb") as f:
            data = f.read()
        for name, content in [("short", data[:59]), ("garbage", b"x" * 500),
                              ("cut", data[:-1]), ("empty", b"")]:
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(content)
            for args in (["info", path], ["verify", path], ["scan", path],
                         ["get", path, "k"]):
                r = run(*args)
                self.assertEqual(1, r.returncode, (name, args))
                self.assertEqual(1, r.stderr.count(b"\n"), (name, r.stderr))
                self.assertTrue(r.stderr.startswith(b"sstable: "))
        bad_codec = data[:-8] + b"\x00\x00\x00\x09" + data[-4:]
        path = self.path("codec9")
        with open(path, "wb") as f:
            f.write(bad_codec)
        for args in (["scan", path], ["get", path, "k"], ["verify", path]):
            r = run(*args)
            self.assertEqual(1, r.returncode, args)
        self.assertIn(b"unsupported codec number 9", run("scan", path).stderr)
        self.assertIn(b"unknown(9)", run("info", path).stdout)
        r = run("info", self.path("missing"))
        self.assertEqual(1, r.returncode)
        self.assertIn(b"No such file", r.stderr)

    def test_block_offsets_far_apart_are_refused(self):
        table = self.build("far", [(b"a", b"1"), (b"b", b"2")])
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # Index entry 0's offset becomes -2^63: its distance to the file
        # info overflows a 64-bit difference.
        index = int.from_bytes(data[-44:-36], "big")
        data[index + 8:index + 16] = (2**63).to_bytes(8, "big")
        with open(table, "wb") as f:
            f.write(bytes(data))
        r = run("info", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"entries:", r.stdout)  # the report comes first
        self.assertNotIn(b"block stored size", r.stdout)
        self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
        self.assertIn(b"data index entry 0: block range outside the file: "
                      b"offset -9223372036854775808", r.stderr)
        r = run("verify", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"block range outside the file", r.stdout)
        self.assertIn(b"FAILED", r.stdout)

    def test_build_failures_leave_nothing(self):
        out = self.path("fail")
        cases = [
            (["--sorted"], b"b\t1\na\t2\n"),
            ([], b"a\t1\nno tab\n"),
            ([], b""),
            (["--codec", "brotli"], b"a\t1\n"),
            (["--block-size", "-3"], b"a\t1\n"),
            (["--meta", "novalue"], b"a\t1\n"),
        ]
        for options, stdin in cases:
            r = run("build", out, *options, stdin=stdin)
            self.assertEqual(1, r.returncode, options)
            self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
            self.assertEqual([], os.listdir(self.dir), options)
        r = run("build", self.path("nodir/x"), stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"does not exist", r.stderr)

    def test_build_from_input_file_prints_summary(self):
        source = self.path("input.txt")
        with open(source, "w") as f:
            f.write(self.lines(self.entries))
        r = run("build", self.path("from-file"), "--input", source)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertRegex(r.stdout.decode(),
                         r"^built .*: %d entries, \d+ data blocks" %
                         len(self.entries))

    def test_demo(self):
        r = run("demo", "--entries", "20000")
        self.assertEqual(0, r.returncode, r.stderr)
        text = r.stdout.decode()
        self.assertIn("entries:                 20000", text)
        self.assertIn("not found (absent key)", text)
        self.assertIn("OK: 20000 entries", text)

    def test_refusals_are_one_line_with_status_1(self):
        table = self.build("ok.sst", self.entries[:10])
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        missing, directory = self.path("missing"), self.dir
        cases = [
            # (arguments, standard input, expected message)
            (["build", ""], b"a\t1\n", "build needs an output path"),
            (["build", fifo], b"a\t1\n", fifo + ": not a regular file"),
            (["build", directory], b"a\t1\n", directory + ": is a directory"),
            (["build", self.path("o"), "--meta", "hfile.AVG_KEY_LEN=x"],
             b"a\t1\n", "--meta hfile.AVG_KEY_LEN: the key is reserved"),
            (["build", self.path("o"), "--meta", "hfile.COMPARATOR=evil"],
             b"a\t1\n", "--meta hfile.COMPARATOR: the key is reserved"),
            (["build", self.path("o"), "--meta", "sstable.BLOCK_XXH3_64=x"],
             b"a\t1\n", "--meta sstable.BLOCK_XXH3_64: the key is reserved"),
            (["build", self.path("o"), "--meta", "k=1", "--meta", "k=2"],
             b"a\t1\n", "--meta k is given more than once"),
            (["build", self.path("o")], b"a\t1\n\t\nb\t2\n",
             "line 2: an entry with an empty key and an empty value cannot "
             "be stored"),
            (["build", self.path("o"), "--sorted"], b"a\t1\n\t\n",
             "line 2: an entry with an empty key and an empty value"),
            (["get", table, "-", "--raw"], b"a\n", "--raw takes exactly one"),
            (["get", table, "-"], b"bad\\q\n", "line 1: key 'bad\\q'"),
        ]
        for command in (["info"], ["verify"], ["scan"], ["get", None, "k"]):
            for path, message in [(fifo, fifo + ": not a regular file"),
                                  (missing, missing + ": No such file"),
                                  (directory, directory + ": is a directory")]:
                args = [path if a is None else a for a in command]
                if len(args) == 1:
                    args.append(path)
                cases.append((args, b"", message))
        for args, stdin, message in cases:
            before = sorted(os.listdir(self.dir))
            r = run(*args, stdin=stdin)
            self.assertEqual(1, r.returncode, (args, r.stderr))
            self.assertEqual(1, r.stderr.count(b"\n"), (args, r.stderr))
            self.assertIn(("sstable: " + message).encode(), r.stderr, args)
            self.assertEqual(before, sorted(os.listdir(self.dir)), args)
        self.assertTrue(os.path.exists(fifo))

    def test_lost_output_is_a_write_error(self):
        table = self.build("w.sst", self.entries)
        key = escape(self.entries[0][0])
        commands = [["scan", table], ["get", table, key], ["info", table],
                    ["verify", table], ["build", self.path("b.sst")],
                    ["demo", "--entries", "50"]]
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        for command in commands:
            for out, reason in [(full, b"No space left on device"),
                                (subprocess.DEVNULL, None)]:
                r = run(*command, stdin=b"a\t1\n", stdout=out)
                if reason is None:
                    self.assertEqual(0, r.returncode, (command, r.stderr))
                    continue
                self.assertEqual(1, r.returncode, command)
                self.assertEqual(b"sstable: write error: " + reason + b"\n",
                                 r.stderr, command)
            # A closed standard output.
            r = subprocess.run([TOOL] + command, input=b"a\t1\n",
                               stderr=subprocess.PIPE,
                               preexec_fn=lambda: os.close(1))
            self.assertEqual(1, r.returncode, command)
            self.assertIn(b"write error: Bad file descriptor", r.stderr)

    def test_table_write_failure_names_the_reason(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        lines = self.lines(self.entries).encode()
        for options in ([], ["--sorted"]):
            out = self.path("big.sst")
            stdin = lines if not options else self.lines(self.model()).encode()
            r = run("build", out, *options, stdin=stdin, preexec_fn=limit)
            self.assertEqual(1, r.returncode, options)
            self.assertEqual(b"sstable: cannot write " + out.encode() +
                             b": File too large\n", r.stderr)
            self.assertEqual([], os.listdir(self.dir), options)

    def test_temporary_file_is_never_written_through(self):
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("precious")
        for options in ([], ["--sorted"]):
            out = self.path("out.sst")
            os.symlink(victim, out + ".sstmp")
            r = run("build", out, *options, stdin=b"a\t1\n")
            self.assertEqual(1, r.returncode)
            self.assertIn(b"out.sst.sstmp: is a symbolic link", r.stderr)
            with open(victim) as f:
                self.assertEqual("precious", f.read())
            self.assertFalse(os.path.exists(out))
            self.assertTrue(os.path.islink(out + ".sstmp"))
            os.unlink(out + ".sstmp")
        # A leftover of a killed build does not block the next one.
        with open(self.path("out.sst.sstmp"), "wb") as f:
            f.write(b"x" * 10000)
        self.build("out.sst", self.entries[:5])
        self.assertEqual(self.lines(sorted(self.entries[:5])).encode(),
                         run("scan", self.path("out.sst")).stdout)
        self.assertFalse(os.path.exists(self.path("out.sst.sstmp")))

    def test_threads_option_reaches_the_build(self):
        # A streaming build runs the tool's thread, N - 1 that parse the
        # input and, from its first cut blocks, N - 1 that compress and
        # write them; N = the cores it may use unless --threads says.
        cores = min(len(os.sched_getaffinity(0)), 256)
        lines = self.lines(self.model()).encode()
        files = []
        for options, threads in (([], cores), (["--threads", "1"], 1),
                                 (["--threads", "3"], 3)):
            out = self.path("t%d.sst" % threads)
            p = subprocess.Popen([TOOL, "build", out, "--sorted", "--codec",
                                  "snappy", "--block-size", "512"] + options,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            # Enough lines for the first blocks to be cut.
            p.stdin.write(lines[:20000])
            p.stdin.flush()
            expected = 1 if threads == 1 else 2 * threads - 1
            task = "/proc/%d/task" % p.pid
            wait_for(lambda: len(os.listdir(task)) == expected)
            self.assertEqual(expected, len(os.listdir(task)), options)
            p.stdin.write(lines[20000:])
            _, err = p.communicate()
            self.assertEqual(0, p.returncode, err)
            with open(out, "rb") as f:
                files.append(f.read())
        self.assertEqual([files[0]] * 3, files)
        for bad in ("0", "257", "x"):
            r = run("build", self.path("bad.sst"), "--threads", bad,
                    stdin=b"a\t1\n")
            self.assertEqual(1, r.returncode, bad)
            self.assertIn(b"--threads", r.stderr)
            self.assertEqual(1, r.stderr.count(b"\n"))
        self.assertFalse(os.path.exists(self.path("bad.sst")))

    def test_parsed_input_keeps_line_numbers_and_order(self):
        # Input parsed by several threads in pieces of about 1 MiB gives the
        # table and the line numbers of the single-threaded read.
        lines = b"".join(b"k%07d\t%s\n" % (i * 7919 % 60000, b"v" * (i % 40))
                         for i in range(60000))
        tables = []
        for options in (["--threads", "1"], ["--threads", "4"]):
            out = self.path("p%s.sst" % options[1])
            r = run("build", out, *options, stdin=lines + b"last\t1")
            self.assertEqual(0, r.returncode, r.stderr)
            with open(out, "rb") as f:
                tables.append(f.read())
            r = run("build", self.path("bad.sst"), *options,
                    stdin=lines + b"no tab here\n" + lines)
            self.assertEqual(1, r.returncode)
            self.assertIn(b"line 60001: ", r.stderr)
            r = run("build", self.path("bad.sst"), "--sorted", *options,
                    stdin=lines)
            self.assertEqual(1, r.returncode)
            self.assertIn(b"line 9: key out of order", r.stderr)
        self.assertEqual(tables[0], tables[1])
        self.assertFalse(os.path.exists(self.path("bad.sst")))

    def test_second_live_build_of_one_output_fails_at_once(self):
        out = self.path("shared.sst")
        first = subprocess.Popen([TOOL, "build", out, "--sorted"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        first.stdin.write(b"a\t1\n")
        first.stdin.flush()
        wait_for(lambda: os.path.exists(out + ".sstmp"))
        for options in ([], ["--sorted"]):
            r = run("build", out, *options, stdin=b"b\t2\n")
            self.assertEqual(1, r.returncode)
            self.assertIn(b"is being written by another writer", r.stderr)
            self.assertTrue(os.path.exists(out + ".sstmp"))
        first.stdin.write(b"c\t3\n")
        _, err = first.communicate()
        self.assertEqual(0, first.returncode, err)
        self.assertEqual(b"a\t1\nc\t3\n", run("scan", out).stdout)
        self.assertEqual(["shared.sst"], os.listdir(self.dir))

    def test_killed_build_is_taken_over_by_the_next(self):
        out = self.path("killed.sst")
        p = subprocess.Popen([TOOL, "build", out, "--sorted",
                              "--block-size", "1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdin.write(self.lines(
            [(b"k%07d" % i, b"v" * 100) for i in range(4000)]).encode())
        p.stdin.flush()
        wait_for(lambda: os.path.exists(out + ".sstmp") and
                 os.path.getsize(out + ".sstmp") > 0)
        # A second live build of the same output fails at once.
        r = run("build", out, stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"is being written by another writer", r.stderr)
        p.kill()
        p.communicate()
        self.assertEqual(["killed.sst.sstmp"], os.listdir(self.dir))
        # No pattern matches what the killed build left.
        self.assertEqual(1, run("scan", self.path("killed*")).returncode)
        r = run("build", out, stdin=b"a\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["killed.sst"], os.listdir(self.dir))
        self.assertEqual(b"a\t1\n", run("scan", self.path("killed*")).stdout)

    def test_interrupted_sorted_build_removes_its_temporary_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            out = self.path("int.sst")
            p = subprocess.Popen([TOOL, "build", out, "--sorted",
                                  "--block-size", "1"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            # More than the file's write buffer (256 KiB), so that bytes
            # reach the temporary file while the tool waits for input.
            p.stdin.write(self.lines(
                [(b"k%07d" % i, b"v" * 100) for i in range(4000)]).encode())
            p.stdin.flush()
            wait_for(lambda: os.path.exists(out + ".sstmp") and
                     os.path.getsize(out + ".sstmp") > 0)
            p.send_signal(sig)  # while it waits for more input
            p.communicate()
            self.assertEqual(-sig, p.returncode)
            self.assertEqual([], os.listdir(self.dir))

    def test_get_reads_keys_from_standard_input(self):
        long_key = b"L" * (200 << 10)
        entries = self.entries[:50] + [(long_key, b"long value")]
        source = self.path("in.txt")
        with open(source, "w") as f:
            f.write(self.lines(entries))
        table = self.path("keys.sst")
        r = run("build", table, "--input", source)
        self.assertEqual(0, r.returncode, r.stderr)
        first = {}
        for k, v in entries:
            first.setdefault(k, v)
        keys = [long_key, entries[3][0], b"absent", entries[7][0]]
        for hex_mode in (False, True):
            fmt = (lambda b: b.hex()) if hex_mode else escape
            stdin = "".join(fmt(k) + "\n" for k in keys).encode()
            r = run("get", table, "-", *(["--hex"] if hex_mode else []),
                    stdin=stdin)
            self.assertEqual(2, r.returncode, r.stderr)
            self.assertEqual("".join(fmt(first[k]) + "\n"
                                     for k in keys if k in first).encode(),
                             r.stdout)
            self.assertEqual(b"sstable: key not found: " +
                             fmt(b"absent").encode() + b"\n", r.stderr)
        # Long keys are shortened in messages.
        r = run("get", table, "-", stdin=b"M" * 100000 + b"\n")
        self.assertEqual(2, r.returncode)
        self.assertEqual(b"sstable: key not found: " + b"M" * 48 +
                         b"... (100000 bytes)\n", r.stderr)

    def test_demo_refusals_and_small_tables(self):
        target = self.path("users.sst")
        with open(target, "w") as f:
            f.write("mine")
        r = run("demo", "--entries", "10", "--dir", self.dir)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"users.sst already exists", r.stderr)
        with open(target) as f:
            self.assertEqual("mine", f.read())
        r = run("demo", "--entries", "10", "--dir", self.path("nonexistent"))
        self.assertEqual(1, r.returncode)
        self.assertIn(b"nonexistent: No such file or directory", r.stderr)
        self.assertNotIn(b"demo finished", r.stdout)
        for n in (1, 30, 1000):
            r = run("demo", "--entries", n)
            self.assertEqual(0, r.returncode, r.stderr)
            text = r.stdout.decode()
            scan = text.split("== range scan: 5 entries from ")[1]
            rows = [l for l in scan.split("\n")[1:] if l.startswith("user:")]
            self.assertEqual(min(5, n - n // 3), len(rows), n)

    def test_verify_reports_an_unknown_format_version(self):
        table = self.build("v7.sst", self.entries[:20])
        with open(table, "rb") as f:
            data = f.read()
        with open(table, "wb") as f:
            f.write(data[:-4] + b"\x00\x00\x00\x07")
        r = run("verify", table)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"unknown format version 7", r.stdout)

    def test_block_checksums_catch_a_flipped_byte(self):
        entries = [(b"k%05d" % i, b"value-%05d" % i) for i in range(3000)]
        for codec in ["none", "snappy"]:
            table = self.build("sums-" + codec, entries, "--codec", codec,
                               "--block-size", "1024")
            plain = self.build("plain-" + codec, entries, "--codec", codec,
                               "--block-size", "1024", "--no-checksums")
            info = run("info", table).stdout.decode()
            self.assertIn("block checksums:         XXH3-64 of each of the",
                          info)
            self.assertIn("metadata:                0 item(s)", info)
            self.assertIn("block checksums:         none",
                          run("info", plain).stdout.decode())
            self.assertIn(b"block checksums match", run("verify", table).stdout)
            self.assertIn(b"no block checksums", run("verify", plain).stdout)
            with open(plain, "rb") as f:
                plain_bytes = f.read()
            with open(table, "rb") as f:
                data = bytearray(f.read())
            # The plain table is the checksummed one without the item.
            info_offset = int.from_bytes(data[-52:-44], "big")
            self.assertEqual(bytes(data[:info_offset]),
                             plain_bytes[:info_offset])
            # Flip one byte inside the data of a block in the middle.
            pos = info_offset // 2
            data[pos] ^= 0x01
            damaged = self.path("damaged-" + codec)
            with open(damaged, "wb") as f:
                f.write(bytes(data))
            r = run("verify", damaged)
            self.assertEqual(1, r.returncode, codec)
            self.assertRegex(r.stdout.decode(),
                             r"block \d+ at offset \d+: checksum mismatch")
            r = run("scan", damaged)
            self.assertEqual(1, r.returncode, codec)
            self.assertIn(b"checksum mismatch", r.stderr)
            keys = "".join(escape(k) + "\n" for k, _ in entries)
            r = run("get", damaged, "-", stdin=keys.encode())
            self.assertEqual(1, r.returncode, codec)
            self.assertIn(b"checksum mismatch", r.stderr)


    def test_bloom_filter_option(self):
        entries = [(b"k%05d" % i, b"value-%05d" % i) for i in range(3000)]
        table = self.build("bloom", entries, "--bloom")
        plain = self.build("plain", entries)
        info = run("info", table).stdout.decode()
        # 10 bits for each of the 3000 keys.
        self.assertIn("bloom filter:            3750 bytes, 7 probes, "
                      "10.0 bits per entry (sstable.BLOOM)", info)
        self.assertIn("metadata:                0 item(s)", info)
        self.assertNotIn("bloom filter:", run("info", plain).stdout.decode())
        self.assertEqual(3760 + 18, os.path.getsize(table) -
                         os.path.getsize(plain))
        r = run("verify", table)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"bloom filter admits every key", r.stdout)
        keys = "".join(escape(k) + "\n" for k, _ in entries[::7])
        r = run("get", table, "-", stdin=keys.encode())
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("get", plain, "-", stdin=keys.encode()).stdout,
                         r.stdout)
        self.assertEqual(2, run("get", table, "k99999").returncode)
        # One flipped bit in the filter's bits: verify names it, readers
        # refuse the table rather than trust it.
        with open(table, "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"\x01\x07", data.index(b"sstable.BLOOM"))
        data[at + 100] ^= 0x04
        damaged = self.path("damaged")
        with open(damaged, "wb") as f:
            f.write(bytes(data))
        r = run("verify", damaged)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"table: bloom filter: damaged", r.stdout)
        self.assertIn("bloom filter:            damaged",
                      run("info", damaged).stdout.decode())
        r = run("get", damaged, "k00001")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"bloom filter is damaged", r.stderr)
        # shard and merge write it when asked.
        out = self.path("set")
        r = run("shard", out, "--shards", "3", "--bloom",
                stdin=self.lines(entries).encode())
        self.assertEqual(0, r.returncode, r.stderr)
        r = run("verify", out + "-*")
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual(3, r.stdout.count(b"bloom filter admits every key"))
        merged = self.path("merged")
        r = run("merge", merged, table, plain, "--bloom")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"bloom filter:  ", run("info", merged).stdout)


class SpillShardMergeTest(unittest.TestCase):
    """build --memory-limit, shard, merge and table lists."""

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

    def test_memory_limit_build_scans_like_build(self):
        stdin = self.text(self.entries)  # about 170 KB of keys and values
        r = run("build", self.path("plain"), stdin=stdin)
        self.assertEqual(0, r.returncode, r.stderr)
        for limit in ["16K", "20000"]:
            r = run("build", self.path("spilled"), "--memory-limit", limit,
                    "--tmp-dir", self.path("tmp"), "--codec", "snappy",
                    stdin=stdin)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(run("scan", self.path("plain")).stdout,
                             run("scan", self.path("spilled")).stdout)
            self.assertEqual([], os.listdir(self.path("tmp")))
        # 0, as for the library's other front ends: everything in memory,
        # no temporary table.
        r = run("build", self.path("in-memory"), "--memory-limit", "0",
                "--tmp-dir", self.path("tmp"), stdin=stdin)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("scan", self.path("plain")).stdout,
                         run("scan", self.path("in-memory")).stdout)
        for bad in ["12X", "M", "-5", "99999999999999999999G"]:
            r = run("build", self.path("bad"), "--memory-limit", bad,
                    stdin=stdin)
            self.assertEqual(1, r.returncode, bad)
            self.assertIn(b"--memory-limit", r.stderr)
        self.assertFalse(os.path.exists(self.path("bad")))

    def test_memory_limit_one_builds_under_few_descriptors(self):
        # A batch per entry: 5,000 temporary tables, merged as they
        # accumulate, within 64 open files.
        entries = self.entries[:5000]
        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        r = run("build", self.path("spilled"), "--memory-limit", "1",
                "--tmp-dir", self.path("tmp"), stdin=self.text(entries),
                preexec_fn=few_files)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"built %s: 5000 entries" % self.path("spilled").encode(),
                      r.stdout)
        r = run("build", self.path("plain"), stdin=self.text(entries))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("scan", self.path("plain")).stdout,
                         run("scan", self.path("spilled")).stdout)
        self.assertEqual([], os.listdir(self.path("tmp")))

    def test_shard_then_read_the_set_through_patterns(self):
        out = self.path("set.sst")
        r = run("shard", out, "--shards", "4", "--memory-limit", "32K",
                "--tmp-dir", self.path("tmp"), "--meta", "owner=me",
                stdin=self.text(self.entries))
        self.assertEqual(0, r.returncode, r.stderr)
        text = r.stdout.decode()
        for i in range(4):
            self.assertRegex(text, r"shard %d: %s-%05d-of-00004: \d+ entries, "
                             r"\d+ bytes" % (i, out, i))
        self.assertEqual([], os.listdir(self.path("tmp")))
        pattern = out + "-*"
        r = run("scan", pattern)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(self.text(sorted(self.entries)), r.stdout)
        keys = [escape(k) for k, _ in self.entries[:50]]
        r = run("get", pattern, *keys)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(
            "".join(escape(v) + "\n" for _, v in self.entries[:50]).encode(),
            r.stdout)
        self.assertEqual(2, run("get", pattern, "absent").returncode)
        # A list of a pattern and a plain path reads the same way.
        listed = "%s-0000[01]-of-00004, %s-00002-of-00004,%s-00003-of-00004" % (
            out, out, out)
        self.assertEqual(self.text(sorted(self.entries)),
                         run("scan", listed).stdout)
        r = run("info", pattern)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("policy FingerprintSharding, 4 shard(s)", r.stdout.decode())
        self.assertEqual(4, r.stdout.count(b"  shard "))
        r = run("verify", pattern)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"4 tables open as one view", r.stdout)
        self.assertEqual(1, run("scan", self.path("nothing-*")).returncode)

    def test_shard_with_empty_shards_explains_and_succeeds(self):
        out = self.path("few.sst")
        # An earlier build's shard at a name the new set leaves empty.
        r = run("shard", out, "--shards", "8", "--policy", "DocIDSharding",
                stdin=b"5\tfive\n")
        self.assertEqual(0, r.returncode, r.stderr)
        r = run("shard", out, "--shards", "8", "--policy", "DocIDSharding",
                "--set-id", "-7", stdin=b"1\tone\na\tten\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(("removed %s-00005-of-00008" % out).encode(), r.stderr)
        self.assertIn(b"6 shard(s) received no entry", r.stdout)
        self.assertEqual(sorted(["few.sst-00001-of-00008",
                                 "few.sst-00002-of-00008", "tmp"]),
                         sorted(os.listdir(self.dir)))
        r = run("get", out + "-*", "a")
        self.assertEqual(b"ten\n", r.stdout)
        self.assertIn(b"set -7:", run("info", out + "-*").stdout)
        for args in (["--shards", "0"], ["--policy", "Nope", "--shards", "2"],
                     ["--set-id", "x", "--shards", "2"], []):
            r = run("shard", self.path("bad"), *args, stdin=b"a\t1\n")
            self.assertEqual(1, r.returncode, args)
            self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)

    def test_key_range_shards_hold_ordered_ranges(self):
        out = self.path("ranges.sst")
        r = run("shard", out, "--shards", "4", "--policy", "KeyRangeSharding",
                "--memory-limit", "32K", "--tmp-dir", self.path("tmp"),
                stdin=self.text(self.entries))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b"", r.stderr)
        counts = [int(n) for n in re.findall(rb"shard \d+: \S+: (\d+) entries",
                                                 r.stdout)]
        self.assertEqual(4, len(counts))
        self.assertLessEqual(max(counts), 1.1 * len(self.entries) / 4)
        # The shards concatenated in order are the sorted input.
        whole = b"".join(run("scan", "%s-%05d-of-00004" % (out, i)).stdout
                         for i in range(4))
        self.assertEqual(self.text(sorted(self.entries)), whole)
        info = run("info", out + "-*").stdout.decode()
        self.assertIn("policy KeyRangeSharding, 4 shard(s)", info)
        ranges = re.findall(r"keys \[(\S+), (\S+)[)\]]", info)
        self.assertEqual(4, len(ranges), info)
        self.assertEqual("(first)", ranges[0][0])
        self.assertEqual("(last)", ranges[3][1])
        for i in range(3):
            self.assertEqual(ranges[i][1], ranges[i + 1][0])
        one = run("info", "%s-00001-of-00004" % out).stdout.decode()
        self.assertIn("key range:               [%s, %s) of 4 shards"
                      % ranges[1], one)
        self.assertNotIn("sstable.SPLIT_POINTS =", one)
        keys = sorted(k for k, _ in self.entries)
        lo, hi = keys[1000], keys[2500]
        r = run("scan", out + "-*", "--from", escape(lo), "--to", escape(hi))
        self.assertEqual(self.text(sorted(e for e in self.entries
                                          if lo <= e[0] < hi)), r.stdout)
        r = run("get", out + "-*", escape(keys[4321]))
        self.assertEqual(0, r.returncode, r.stderr)
        # A scan of shard 1's range reads no other shard: with shards 0
        # and 2 damaged it still succeeds, both ways.
        for i in (0, 2):
            with open("%s-%05d-of-00004" % (out, i), "r+b") as f:
                f.write(b"XXXXXXXX")
        lo, hi = ranges[1]
        want = self.text(sorted(e for e in self.entries
                                if lo.encode() <= e[0] < hi.encode()))
        r = run("scan", out + "-*", "--from", lo, "--to", hi)
        self.assertEqual((0, want), (r.returncode, r.stdout), r.stderr)
        r = run("scan", out + "-*", "--from", lo, "--to", hi, "--reverse")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(want.splitlines()[::-1], r.stdout.splitlines())
        r = run("scan", out + "-*", "--from", lo)
        self.assertEqual(1, r.returncode)

    def test_hex_policy_warns_about_other_keys(self):
        stdin = b"".join(b"user%d\tv\n" % i for i in range(1, 1001))
        r = run("shard", self.path("hex.sst"), "--shards", "4", "--policy",
                "DocIDSharding", stdin=stdin + b"1f\tv\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(
            b"warning: 1000 of 1001 keys are not hexadecimal text, which "
            b"DocIDSharding reads (first: user1); such keys mostly go to one "
            b"shard\n", r.stderr)
        r = run("shard", self.path("hex2.sst"), "--shards", "4", "--policy",
                "DocIDSharding", stdin=b"1f\tv\n0x20\tw\n")
        self.assertEqual(b"", r.stderr)

    def test_shard_rebuild_with_another_count_replaces_the_set(self):
        out = self.path("re.sst")
        keys = [k for k, _ in self.entries[:200]]
        for shards, tag in (("4", b"old"), ("2", b"new")):
            r = run("shard", out, "--shards", shards,
                    stdin=self.text([(k, tag + k) for k in keys]))
            self.assertEqual(0, r.returncode, r.stderr)
        # One stderr line per file of the 4-shard set.
        for i in range(4):
            self.assertIn(("removed %s-%05d-of-00004" % (out, i)).encode(),
                          r.stderr)
        self.assertEqual(4, r.stderr.count(b"\n"), r.stderr)
        self.assertEqual(sorted(["re.sst-00000-of-00002",
                                 "re.sst-00001-of-00002", "tmp"]),
                         sorted(os.listdir(self.dir)))
        r = run("get", out + "-*", *[escape(k) for k in keys])
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b"".join(escape(b"new" + k).encode() + b"\n"
                                  for k in keys), r.stdout)
        # A refused build keeps the files of the earlier set.
        r = run("shard", out, "--shards", "3", "--codec", "nope",
                stdin=self.text([(k, b"x") for k in keys]))
        self.assertEqual(1, r.returncode)
        self.assertEqual(sorted(["re.sst-00000-of-00002",
                                 "re.sst-00001-of-00002", "tmp"]),
                         sorted(os.listdir(self.dir)))

    def snapshot(self):
        """Name and bytes of every file in the directory."""
        files = {}
        for name in os.listdir(self.dir):
            if os.path.isfile(self.path(name)):
                with open(self.path(name), "rb") as f:
                    files[name] = f.read()
        return files

    def test_failed_rebuild_leaves_the_earlier_set(self):
        out = self.path("keep")
        keys = [k for k, _ in self.entries[:400]]
        r = run("shard", out, "--shards", "4",
                stdin=self.text([(k, b"old") for k in keys]))
        self.assertEqual(0, r.returncode, r.stderr)
        before = self.snapshot()
        # The shard of one key with a large value outgrows a file-size limit.
        entries = [(k, b"new") for k in keys] + [(b"big", b"b" * 40000)]

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (30000, 30000))
        r = run("shard", out, "--shards", "4", stdin=self.text(entries),
                preexec_fn=limit)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"the earlier set stays as it was", r.stderr)
        self.assertEqual(before, self.snapshot())
        r = run("get", out + "-*", escape(keys[0]))
        self.assertEqual(b"old\n", r.stdout)

    def test_other_counts_keep_files_that_are_no_tables(self):
        out = self.path("data")
        for name in ("data-00000-of-00003", "data-00001-of-00003"):
            with open(self.path(name), "w") as f:
                f.write("notes\n")
        os.symlink(self.path("data-00000-of-00003"),
                   self.path("data-00002-of-00003"))
        r = run("shard", out, "--shards", "2", stdin=b"a\t1\nb\t2\n")
        self.assertEqual(0, r.returncode, r.stderr)
        for i in range(3):
            name = "data-%05d-of-00003" % i
            self.assertTrue(os.path.lexists(self.path(name)), name)
            self.assertIn(("kept %s" % self.path(name)).encode(), r.stderr)
        self.assertNotIn(b"removed", r.stderr)

    def test_second_live_build_fails_at_once(self):
        out = self.path("live")
        fifo = self.path("input")
        os.mkfifo(fifo)
        first = subprocess.Popen([TOOL, "shard", out, "--shards", "8",
                                  "--input", fifo], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        with open(fifo, "wb") as feed:
            feed.write(self.text([(b"k%d" % i, b"first") for i in range(50)]))
            feed.flush()
            wait_for(lambda: os.path.exists(out + ".sstmp"))
            started = time.time()
            r = run("shard", out, "--shards", "8",
                    stdin=self.text([(b"k1", b"second")]))
            self.assertLess(time.time() - started, 10)
            self.assertEqual(1, r.returncode)
            self.assertIn(b"another build of", r.stderr)
        self.assertEqual(0, first.wait(timeout=60), first.stderr.read())
        first.stdout.close()
        first.stderr.close()
        r = run("get", out + "-*", "k1")
        self.assertEqual(b"first\n", r.stdout)
        self.assertFalse(os.path.exists(out + ".sstmp"))

    def test_publish_versions_rollback(self):
        name = self.path("pub")
        keys = [b"k%03d" % i for i in range(300)]
        for tag in (b"one", b"two", b"three"):
            r = run("shard", name, "--shards", "4", "--publish",
                    stdin=self.text([(k, tag) for k in keys]))
            self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"published %s version 3" % name.encode(), r.stdout)
        # The first version is no longer kept; no pattern-named shard.
        names = sorted(os.listdir(self.dir))
        self.assertNotIn("pub.v00001", names)
        self.assertEqual([], [n for n in names if n.startswith("pub-")])
        r = run("versions", name)
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.decode().splitlines()[1:]
        self.assertEqual(["2", "3"], [line.split()[0] for line in lines])
        self.assertTrue(lines[1].endswith("current"))
        self.assertEqual(b"three\n", run("get", name, "k007").stdout)
        r = run("info", name)
        self.assertIn(b"published set %s: version 3" % name.encode(), r.stdout)
        self.assertEqual(4, r.stdout.count(b"  shard "))
        self.assertEqual(300, run("scan", name).stdout.count(b"\tthree\n"))
        r = run("verify", name)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"OK: published set", r.stdout)
        r = run("rollback", name)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"now names version 2", r.stdout)
        self.assertEqual(b"two\n", run("get", name, "k007").stdout)
        self.assertEqual(1, run("rollback", name, "1").returncode)
        # A damaged shard of the current version fails verify and reads.
        with open(name + ".v00002-00001-of-00004", "r+b") as f:
            f.seek(20)
            f.write(b"X")
        r = run("verify", name)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"hash differs", r.stdout)

    def test_bounded_scan_of_a_published_name_opens_the_shards_it_meets(self):
        name = self.path("ranges")
        keys = [b"k%03d" % i for i in range(400)]
        r = run("shard", name, "--shards", "4", "--policy",
                "KeyRangeSharding", "--publish",
                stdin=self.text([(k, b"v") for k in keys]))
        self.assertEqual(0, r.returncode, r.stderr)
        shards = [name + ".v00001-%05d-of-00004" % i for i in range(4)]
        firsts = [run("scan", s, "--limit", "1", "--keys-only").stdout.strip()
                  for s in shards]
        # Within shard 1; then across shards 1 and 2; then none.
        cases = (((firsts[1], firsts[1] + b"5"), [0, 1, 0, 0]),
                 ((firsts[1] + b"5", firsts[2] + b"5"), [0, 1, 1, 0]),
                 ((b"a", b"b"), [0, 0, 0, 0]))
        for (start, stop), opens in cases:
            for reverse in ([], ["--reverse"]):
                counter = OpenCounter(shards + [name])
                r = run("scan", name, "--from", start.decode(), "--to",
                        stop.decode(), "--keys-only", *reverse)
                self.assertEqual(0, r.returncode, r.stderr)
                want = [k for k in keys if start <= k < stop]
                got = r.stdout.split()
                self.assertEqual(want, got[::-1] if reverse else got)
                # The manifest is read from the one open of NAME.
                self.assertEqual(dict(zip(shards + [name], opens + [1])),
                                 counter.counts(), (start, stop, reverse))
                counter.close()

    def test_publish_existing_shard_files(self):
        out = self.path("parts")
        r = run("shard", out, "--shards", "3", stdin=b"a\t1\nb\t2\nc\t3\n"
                b"d\t4\ne\t5\nf\t6\ng\t7\n")
        self.assertEqual(0, r.returncode, r.stderr)
        files = sorted(self.path(n) for n in os.listdir(self.dir)
                       if n.startswith("parts-"))
        name = self.path("pub")
        r = run("publish", name, *files[:2])
        self.assertEqual(1, r.returncode)
        self.assertIn(b"incomplete set", r.stderr)
        r = run("publish", name, *files)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"version 1: 3 shard(s), 7 entries", r.stdout)
        self.assertEqual(b"5\n", run("get", name, "e").stdout)

    def test_half_replaced_and_lost_shards_of_a_pattern_set(self):
        out = self.path("half")
        other = self.path("other")
        os.mkdir(other)
        keys = self.text([(b"k%03d" % i, b"v") for i in range(400)])
        self.assertEqual(0, run("shard", out, "--shards", "8", "--set-id",
                                "1", stdin=keys).returncode)
        self.assertEqual(0, run("shard", os.path.join(other, "half"),
                                "--shards", "8", "--set-id", "2",
                                stdin=keys).returncode)
        for i in range(4, 8):
            name = "half-%05d-of-00008" % i
            os.replace(os.path.join(other, name), self.path(name))
        r = run("verify", out + "-*")
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"FAILED: %s-?????-of-00008 holds files of sets 1 and 2"
                      % out.encode(), r.stdout)
        r = run("info", out + "-*")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"warning: %s-?????-of-00008 holds files of sets 1 and 2"
                      % out.encode(), r.stdout)
        # A lost shard: no file, which a set without a manifest cannot tell
        # from an empty one.
        for i in range(4, 8):
            os.remove(self.path("half-%05d-of-00008" % i))
        os.remove(self.path("half-00002-of-00008"))
        r = run("verify", out + "-*")
        self.assertIn(b"shard(s) 2, 4, 5, 6, 7 have no file (empty or lost",
                      r.stdout)
        self.assertIn(b"shard(s) 2, 4, 5, 6, 7 have no file",
                      run("info", out + "-*").stdout)

    def test_reading_commands_warn_about_a_half_replaced_set(self):
        out = self.path("mixed")
        other = self.path("other")
        os.mkdir(other)
        keys = self.text([(b"k%03d" % i, b"v") for i in range(200)])
        self.assertEqual(0, run("shard", out, "--shards", "4", "--set-id",
                                "11", stdin=keys).returncode)
        shards = [out + "-%05d-of-00004" % i for i in range(4)]
        get = ("get", out + "-*", "k007")
        scan = ("scan", out + "-*")
        for args in (get, scan):
            r = run(*args)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertNotIn(b"warning", r.stderr)
        # Shards 0-1 of set 11, 2-3 of set 22 under one name.
        self.assertEqual(0, run("shard", os.path.join(other, "mixed"),
                                "--shards", "4", "--set-id", "22",
                                stdin=keys).returncode)
        for i in (2, 3):
            name = "mixed-%05d-of-00004" % i
            os.replace(os.path.join(other, name), self.path(name))
        warning = (b"sstable: warning: %s-?????-of-00004 holds files of sets "
                   b"11 and 22 (a half-replaced set)\n" % out.encode())
        merged = self.path("merged")
        cases = ((get, 0), (scan, 0), (("get", out + "-*", "nokey"), 2),
                 (("merge", merged, out + "-*"), 0))
        for args, code in cases:
            counter = OpenCounter(shards)
            r = run(*args)
            self.assertEqual(code, r.returncode, (args, r.stderr))
            self.assertEqual(1, r.stderr.count(warning), (args, r.stderr))
            # The set ids come from the tables the view opened.
            self.assertEqual(dict.fromkeys(shards, 1), counter.counts(), args)
            counter.close()
        self.assertEqual(keys, run("scan", merged).stdout)

    def test_shard_count_limit(self):
        r = run("shard", self.path("lim"), "--shards", "100000",
                stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn(b"must be 1 to 99999", r.stderr)

    def test_merge_writes_the_merged_order(self):
        half = len(self.entries) // 2
        for name, part in (("a", self.entries[:half]),
                           ("b", self.entries[half:])):
            r = run("build", self.path(name), stdin=self.text(part))
            self.assertEqual(0, r.returncode, r.stderr)
        r = run("merge", self.path("m"), self.path("a"), self.path("b"),
                "--codec", "zlib", "--meta", "k=v")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"merged 2 table(s)", r.stdout)
        self.assertEqual(self.text(sorted(self.entries)),
                         run("scan", self.path("m")).stdout)
        self.assertIn(b"k = v", run("info", self.path("m")).stdout)
        r = run("merge", self.path("n"), self.path("a"), self.path("missing"))
        self.assertEqual(1, r.returncode)
        self.assertFalse(os.path.exists(self.path("n")))

    def damaged_table(self):
        table = self.path("damaged")
        r = run("build", table, "--block-size", "256",
                stdin=self.text(self.entries))
        self.assertEqual(0, r.returncode, r.stderr)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        blocks = [i for i in range(len(data)) if data[i:i + 8] == b"DATABLK*"]
        data[blocks[20]:blocks[20] + 8] = b"XXXXXXXX"
        with open(table, "wb") as f:
            f.write(bytes(data))
        return table

    def test_damaged_block_fails_scan_and_get(self):
        table = self.damaged_table()
        for tables in (table, table + "," + self.build_other()):
            r = run("scan", tables)
            self.assertEqual(1, r.returncode, tables)
            self.assertGreater(r.stdout.count(b"\n"), 10)  # what was read
            self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
            self.assertIn(table.encode() + b": block 20", r.stderr)
        # The first key of the damaged block cannot be looked up.
        model = sorted(self.entries)
        r = run("scan", table, "--keys-only")
        lost = model[len(r.stdout.splitlines())][0]
        r = run("get", table, escape(lost))
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn(b"block 20", r.stderr)

    def build_other(self):
        other = self.path("other")
        r = run("build", other, stdin=b"zz\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        return other

    def test_info_fails_when_the_library_refuses(self):
        table = self.path("t")
        r = run("build", table, stdin=b"a\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # The data index is cut out while the trailer still counts one
        # block; the file info stays intact.
        trailer = len(data) - 60
        index = int.from_bytes(data[trailer + 16:trailer + 24], "big")
        with open(table, "wb") as f:
            f.write(bytes(data[:index] + data[trailer:]))
        r = run("info", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"entries:", r.stdout)  # the report comes first
        self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
