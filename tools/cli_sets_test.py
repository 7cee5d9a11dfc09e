"""End-to-end tests of the `sstable` tool's shard sets: `shard` (policies,
rebuilds, failures, concurrent builds) and named sets (`publish`,
versions, rollback, half-replaced and lost shards).

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable; the helpers are in cli_common.py.
"""

import os
import re
import resource
import signal
import subprocess
import time
import unittest

from cli_common import TOOL, escape, run, wait_for, OpenCounter, SetsCase


class ShardTest(SetsCase):
    """shard: sets read through patterns, rebuilds and failures."""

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

    def test_shard_count_limit(self):
        r = run("shard", self.path("lim"), "--shards", "100000",
                stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn(b"must be 1 to 99999", r.stderr)


class PublishTest(SetsCase):
    """publish, versions and rollback of named sets."""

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


if __name__ == "__main__":
    unittest.main()
