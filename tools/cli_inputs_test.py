"""End-to-end tests of how the `sstable` tool takes its inputs: damaged
indexes in `verify`, table lists whose files a merged view drops, file names
that look like patterns, unfinished files and interrupted merges.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable. SSTABLE_SANITIZED=1 says the binary runs
under a sanitizer, which cannot run under an address-space limit.
"""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from cli_common import TOOL, run, wait_for

SANITIZED = os.environ.get("SSTABLE_SANITIZED", "0") not in ("", "0", "OFF")


def limit_address_space():
    limit = 512 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def text(entries):
    return "".join("%s\t%s\n" % (k, v) for k, v in entries).encode()


class InputsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_cli_inputs.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def build(self, name, entries, *options, command="build"):
        out = self.path(name)
        r = run(command, out, *options, stdin=text(entries))
        self.assertEqual(0, r.returncode, r.stderr)
        return out

    def test_verify_of_a_huge_block_offset_fails_fast(self):
        entries = [("k%02d" % i, "v") for i in range(8)]
        table = self.build("blocks.sst", entries, "--block-size", "1")
        with open(table, "rb") as f:
            data = bytearray(f.read())
        index = int.from_bytes(data[-60 + 16:-60 + 24], "big")
        # Index entries: magic, then a 64-bit offset, a 32-bit size, a
        # one-byte key length and a three-byte key each.
        third = index + 8 + 2 * 16
        for offset in (68719476754, 1 << 30):
            data[third:third + 8] = offset.to_bytes(8, "big")
            with open(table, "wb") as f:
                f.write(bytes(data))
            r = run("verify", table,
                    preexec_fn=None if SANITIZED else limit_address_space)
            self.assertEqual(1, r.returncode, r.stderr)
            self.assertIn(b"FAILED", r.stdout)
            self.assertRegex(r.stdout.decode(), r"block 1 at offset \d+: ")

    def test_dropped_files_are_named_and_fail_verify_and_merge(self):
        # Two builds that claim one set id: the second set's file is dropped.
        a = self.build("A", [("a", "1"), ("b", "2"), ("c", "3"), ("d", "4")],
                       "--shards", "1", "--set-id", "9", command="shard")
        b = self.build("B", [("e", "5"), ("f", "6"), ("g", "7"), ("h", "8")],
                       "--shards", "1", "--set-id", "9", command="shard")
        dropped = (b + "-00000-of-00001").encode()
        both = a + "-*," + b + "-*"
        for args, status in ((["scan", both], 0), (["get", both, "a"], 0),
                             (["get", both, "e"], 2), (["info", both], 0),
                             (["verify", both], 1),
                             (["merge", self.path("AB.sst"), both], 1)):
            r = run(*args)
            self.assertEqual(status, r.returncode, (args, r.stderr))
            self.assertIn(dropped + b": dropped: set 9 already has a table "
                          b"for shard 0\n", r.stderr, args)
            self.assertNotIn((a + "-00000").encode() + b": dropped", r.stderr)
        self.assertFalse(os.path.exists(self.path("AB.sst")))
        self.assertFalse(os.path.exists(self.path("AB.sst.sstmp")))
        r = run("verify", a + "-*")
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertNotIn(b"dropped", r.stderr)

    def test_existing_names_are_taken_literally(self):
        self.build("x1", [("k", "pattern")])
        for name in ("new[1].sst", "a,b.sst", "st*r?.sst", "x[1]"):
            table = self.build(name, [("k", name)])
            for args in (["scan", table], ["get", table, "k"]):
                r = run(*args)
                self.assertEqual(0, r.returncode, (args, r.stderr))
                self.assertIn(name.encode() + b"\n", r.stdout, args)
            for command in ("info", "verify"):
                r = run(command, table)
                self.assertEqual(0, r.returncode, (command, r.stderr))
        # Within a list, a piece naming an existing file is literal too.
        r = run("scan", self.path("x[1]") + "," + self.path("new[1].sst"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertNotIn(b"pattern", r.stdout)

    def test_views_that_cannot_be_formed_name_the_cause(self):
        entries = [("k%03d" % i, "v") for i in range(120)]
        os.mkdir(self.path("d"))
        self.build("d/S", entries, "--shards", "3", "--set-id", "7",
                   command="shard")
        bad = self.build("d/X", entries, "--meta", "SSTableSetID=7",
                         "--meta", "ShardingPolicy=FingerprintSharding",
                         "--meta", "NumShard=three", "--meta", "ShardID=0")
        r = run("scan", self.path("d/S-*") + "," + bad)
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn(b"d/X: bad shard count in its set items: three",
                      r.stderr)
        # Few descriptors for many tables: the view is read, or the
        # message names the system's refusal; never a guess about sets.
        self.build("d/M", entries, "--shards", "40", command="shard")

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

        for command in ("scan", "verify"):
            r = run(command, self.path("d/M-*"), preexec_fn=few_descriptors)
            self.assertNotIn(b"disagree on policy", r.stderr)
            if r.returncode != 0:
                self.assertIn(b"Too many open files", r.stderr, command)

    def test_patterns_skip_unfinished_files(self):
        entries = [("k%03d" % i, "v%d" % i) for i in range(200)]
        os.mkdir(self.path("d"))
        out = self.build("d/S", entries, "--shards", "4", command="shard")
        # What killed writers leave behind.
        for name in ("S-00000-of-00004.sstmp",
                     ".S-00001-of-00004.sstmp"):
            with open(self.path("d/" + name), "wb") as f:
                f.write(b"unfinished")
        for pattern in (out + "-*", self.path("d/*")):
            r = run("get", pattern, "k007")
            self.assertEqual(0, r.returncode, (pattern, r.stderr))
            self.assertEqual(b"v7\n", r.stdout)
            r = run("verify", pattern)
            self.assertEqual(0, r.returncode, (pattern, r.stdout))
            self.assertIn(b"4 tables open as one view", r.stdout)
        # Named without wildcards, an unfinished file is read and refused.
        r = run("scan", self.path("d/S-00000-of-00004.sstmp"))
        self.assertEqual(1, r.returncode)

    def test_interrupted_merge_removes_its_temporary_file(self):
        for name, parity in (("a", 0), ("b", 1)):
            entries = [("k%08d" % (2 * i + parity), "v" * 60)
                       for i in range(150000)]
            self.build(name, entries, "--sorted")
        out = self.path("m.sst")
        for sig in (signal.SIGINT, signal.SIGTERM):
            p = subprocess.Popen([TOOL, "merge", out, self.path("a"),
                                  self.path("b"), "--codec", "zlib"],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            wait_for(lambda: os.path.exists(out + ".sstmp") and
                     os.path.getsize(out + ".sstmp") > 0)
            p.send_signal(sig)
            p.communicate()
            self.assertEqual(-sig, p.returncode)
            self.assertEqual(["a", "b"], sorted(os.listdir(self.dir)))

    def test_merge_refuses_its_output_among_the_inputs(self):
        a = self.build("y.sst", [("a", "1")])
        b = self.build("z", [("b", "2")])
        with open(a, "rb") as f:
            table = f.read()
        # A leftover temporary file that holds a whole table.
        with open(a + ".sstmp", "wb") as f:
            f.write(table)
        for inputs, reason in (([self.path("y*")], b"is the output"),
                               ([b, self.path("./y.sst")], b"is the output"),
                               ([b, a + ".sstmp"], b"temporary file")):
            for mmap in ([], ["--mmap"]):
                r = run(*mmap, "merge", a, *inputs)
                self.assertEqual(1, r.returncode, (inputs, r.stderr))
                self.assertIn(reason, r.stderr, inputs)
                self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
                for path in (a, a + ".sstmp"):
                    with open(path, "rb") as f:
                        self.assertEqual(table, f.read(), (inputs, path))
        self.assertEqual(0, run("merge", self.path("yz"), a, b).returncode)


if __name__ == "__main__":
    unittest.main()
