"""Tests of the binding's extended features: any bytes through every codec
and block size against a sorted model, iteration bounds and direction,
builder options, merged views and shard sets, damaged tables, and the
misuse a new user runs into (closing across threads, FIFOs, reserved keys,
empty entries, noisy logs)."""

import array
import itertools
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import sstable  # noqa: E402


def random_entries(seed, count):
    """Distinct binary keys (zero bytes, shared prefixes) with values of
    0 to 80 bytes."""
    rnd = random.Random(seed)
    keys = set()
    while len(keys) < count:
        keys.add(bytes(rnd.choice(b"\x00\x01ab\xff") for _ in
                       range(rnd.randrange(1, 12))))
    return [(k, bytes(rnd.randrange(256) for _ in range(rnd.randrange(80))))
            for k in keys]


def mapped(name):
    """True when a memory mapping of this process names a file whose path
    contains `name`."""
    with open("/proc/self/maps") as maps:
        return any(name in line for line in maps)


class Base(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_ext_test.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class RoundTripTest(Base):
    """Every codec x block size x iteration mode against a sorted model."""

    def test_binary_entries_against_model(self):
        entries = random_entries(7, 1500)
        model = sorted(entries)
        absent = [k + b"\x00" for k, _ in entries[:50]]
        for codec in ("none", "snappy", "zlib", "lzo", "gzip"):
            for block_size in (64, 4096):
                path = self.path("%s-%d.sst" % (codec, block_size))
                with sstable.Builder(path, codec=codec,
                                     block_size=block_size) as b:
                    for k, v in entries:
                        b.add(k, v)
                with sstable.Table(path) as t:
                    self.check_table(t, model, absent)

    def check_table(self, t, model, absent):
        keys = [k for k, _ in model]
        self.assertEqual(model, list(t))
        self.assertEqual(len(model), len(t))
        self.assertEqual(model[::-1], list(t.items(reverse=True)))
        self.assertEqual(keys, list(t.keys()))
        self.assertEqual([v for _, v in model], list(t.values()))
        lo, hi = keys[len(keys) // 3], keys[2 * len(keys) // 3]
        inside = [e for e in model if lo <= e[0] < hi]
        self.assertEqual(inside, list(t.items(start=lo, stop=hi)))
        self.assertEqual(inside[::-1],
                         list(t.items(start=lo, stop=hi, reverse=True)))
        self.assertEqual([], list(t.items(start=hi, stop=lo)))
        for k, v in model[::7]:
            self.assertEqual(v, t.get(k))
        for k in absent:
            if k not in keys:
                self.assertIsNone(t.get(k))

    def test_large_value_grows_the_lookup_buffer(self):
        big = bytes(range(256)) * 300
        with sstable.Builder(self.path("big.sst")) as b:
            b.add(b"big", big)
            b.add(b"small", b"s")
        with sstable.Table(self.path("big.sst")) as t:
            self.assertEqual(big, t.get(b"big"))
            self.assertEqual(b"s", t.get(b"small"))

    def test_builder_options(self):
        entries = sorted(random_entries(3, 800))
        path = self.path("sorted.sst")
        with sstable.Builder(path, sorted_input=True, codec="snappy") as b:
            for k, v in entries:
                b.add(k, v)
        with sstable.Table(path) as t:
            self.assertEqual(entries, list(t))
        b = sstable.Builder(self.path("bad.sst"), sorted_input=True)
        b.add(b"b", b"1")
        self.assertRaises(ValueError, b.add, b"a", b"2")
        b.abandon()
        spilled = self.path("spilled.sst")
        shuffled = list(entries)
        random.Random(1).shuffle(shuffled)
        with sstable.Builder(spilled, memory_limit=4000) as b:
            for k, v in shuffled:
                b.add(k, v)
        with sstable.Table(spilled) as t:
            self.assertEqual(entries, list(t))
        for bad in ({"codec": "brotli"}, {"codec": 9}, {"block_size": 0},
                    {"memory_limit": -1}):
            self.assertRaises(ValueError, sstable.Builder,
                              self.path("x.sst"), **bad)
        # Abandoned and refused builders leave nothing behind.
        self.assertEqual(["sorted.sst", "spilled.sst"],
                         sorted(os.listdir(self.dir)))

    def test_refused_entries_and_metadata(self):
        b = sstable.Builder(self.path("t.sst"))
        self.assertRaises(ValueError, b.add, b"", b"")
        b.add(b"", b"empty key is fine")
        for key in (b"hfile.LASTKEY", b"hfile.AVG_KEY_LEN",
                    b"hfile.AVG_VALUE_LEN", b"hfile.COMPARATOR",
                    b"sstable.", b"sstable.anything",
                    b"sstable.BLOCK_XXH3_64"):
            with self.assertRaisesRegex(ValueError, "reserved"):
                b.add_metadata(key, b"x")
        b.add_metadata(b"hfile.other", b"allowed")
        b.build()
        with sstable.Table(self.path("t.sst")) as t:
            self.assertEqual([(b"", b"empty key is fine")], list(t))
            self.assertEqual([(b"hfile.other", b"allowed")],
                             t.metadata_items())
        self.assertEqual(["t.sst"], os.listdir(self.dir))

    def test_pipelined_compression_reaches_the_build(self):
        # One more thread while a pipelined streaming build lives, none
        # after it; the file is the one written without the option.
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        files = []
        for pipelined in (False, True):
            path = self.path("p%d.sst" % pipelined)
            with sstable.Builder(path, codec="snappy", sorted_input=True,
                                 pipelined=pipelined) as b:
                self.assertEqual(before + pipelined, threads())
                for i in range(2000):
                    b.add(b"key%06d" % i, b"value-%06d" % i)
            self.assertEqual(before, threads())
            with open(path, "rb") as f:
                files.append(f.read())
        self.assertEqual(files[0], files[1])


    def test_add_packed_checks_every_offset(self):
        b = sstable.Builder(self.path("p.sst"))
        bad = [(b"ab", [0, 1, 2000000]), (b"ab", [0, 1, 1 << 30]),
               (b"ab", [0, 1, (1 << 64) - 1]), (b"ab", [1, 1, 2]),
               (b"abc", [0, 2, 1, 3, 3]), (b"ab", [0, 1, 1]),
               (b"ab", [0, 1]), (b"ab", [])]
        for data, offsets in bad:
            with self.assertRaises(ValueError, msg=offsets):
                b.add_packed(data, array.array("Q", offsets))
            self.assertEqual(0, b.count)
        self.assertRaises(TypeError, b.add_packed, b"ab", [0, 1, 2])
        b.add_packed(b"abc", array.array("Q", [0, 1, 2, 2, 3]))
        b.build()
        with sstable.Table(self.path("p.sst")) as t:
            self.assertEqual([(b"", b"c"), (b"a", b"b")], list(t))


class ShardSetTest(Base):

    def setUp(self):
        Base.setUp(self)
        self.entries = random_entries(11, 3000)

    def test_sharded_builder_read_as_one_table(self):
        base = self.path("set")
        with sstable.ShardedBuilder(base, 5, memory_limit=50000) as b:
            for k, v in self.entries:
                b.add(k, v)
            b.add_metadata(b"owner", b"me")
            self.assertRaises(ValueError, b.add_metadata, b"ShardID", b"1")
        self.assertEqual(sorted(b.paths), sorted(
            self.path(n) for n in os.listdir(self.dir)))
        ids = set()
        for i, path in enumerate(b.paths):
            with sstable.Table(path) as shard:
                self.assertEqual(b"%d" % i, shard.metadata(b"ShardID"))
                self.assertEqual(b"5", shard.metadata(b"NumShard"))
                self.assertEqual(b"FingerprintSharding",
                                 shard.metadata(b"ShardingPolicy"))
                ids.add(shard.metadata(b"SSTableSetID"))
                for k in shard.keys():
                    self.assertEqual(i, sstable.shard_of(k, 5))
        self.assertEqual(1, len(ids))
        model = sorted(self.entries)
        for pattern_list, mmap in itertools.product(
                (base + "-*", ",".join(b.paths), b.paths,
                 [base + "-0000[0-2]-of-00005", base + "-0000[34]*"]),
                (False, True)):
            with sstable.Table(pattern_list, mmap=mmap) as t:
                self.assertEqual(mmap, mapped(base))
                self.assertEqual(len(model), len(t))
                self.assertEqual(model, list(t))
                self.assertEqual(model[::-1], list(t.items(reverse=True)))
                for k, v in model[::5]:
                    self.assertEqual(v, t[k])
                self.assertEqual(b"me", t.metadata(b"owner"))

    def test_sharded_builder_empty_shards_and_failures(self):
        base = self.path("few")
        key = self.entries[0][0]
        with sstable.ShardedBuilder(base, 8) as b:  # one shard gets a key
            b.add(key, b"v")
        home = sstable.shard_path(base, sstable.shard_of(key, 8), 8)
        self.assertEqual([home], [self.path(n) for n in os.listdir(self.dir)])
        with sstable.Table(base + "-*") as t:
            self.assertEqual([(key, b"v")], list(t))
        os.remove(home)
        self.assertRaises(sstable.SSTableError,
                          sstable.ShardedBuilder(base, 8).build)  # no entry
        # A shard that cannot be put in place fails the build: none of its
        # shards stays, the earlier set of another count does.
        with sstable.ShardedBuilder(base, 2) as b:
            for k, v in self.entries:
                b.add(k, b"old")
        os.mkdir(sstable.shard_path(base, 1, 4))
        b = sstable.ShardedBuilder(base, 4)
        for k, v in self.entries:
            b.add(k, v)
        self.assertRaisesRegex(sstable.SSTableError, "cannot rename", b.build)
        self.assertEqual(sorted(["few-00000-of-00002", "few-00001-of-00002",
                                 "few-00001-of-00004"]),
                         sorted(os.listdir(self.dir)))
        os.rmdir(sstable.shard_path(base, 1, 4))
        with sstable.Table(base + "-*") as t:
            self.assertEqual(len(self.entries), len(t))
            self.assertEqual({b"old"}, {v for _, v in t})

    def test_sharded_builder_rebuilt_with_another_count(self):
        base = self.path("re")
        with sstable.ShardedBuilder(base, 4) as b:
            for k, v in self.entries:
                b.add(k, b"old" + v)
        with self.assertLogs("sstable", "WARNING") as logs:
            with sstable.ShardedBuilder(base, 2) as b:
                for k, v in self.entries:
                    b.add(k, b"new" + v)
        for i in range(4):  # one line per file of the earlier set
            self.assertEqual(1, sum(sstable.shard_path(base, i, 4) in line
                                    for line in logs.output), logs.output)
        self.assertEqual(sorted(b.paths), sorted(
            self.path(n) for n in os.listdir(self.dir)))
        with sstable.Table(base + "-*") as t:
            self.assertEqual(len(self.entries), len(t))
            for k, v in self.entries:
                self.assertEqual(b"new" + v, t[k])
        # The removal alone, for sets written shard by shard.
        with open(sstable.shard_path(base, 2, 3), "wb") as f:
            f.write(b"junk")
        self.assertEqual(1, sstable.remove_other_shard_counts(base, 2))
        self.assertEqual(0, sstable.remove_other_shard_counts(base, 2))
        self.assertEqual(sorted(b.paths), sorted(
            self.path(n) for n in os.listdir(self.dir)))
        self.assertRaises(sstable.SSTableError,
                          sstable.remove_other_shard_counts,
                          self.path("no/such/dir/set"), 2)

    def test_shard_writers_and_reruns(self):
        base = self.path("w")
        set_id = sstable.new_set_id(base)
        parts = [[] for _ in range(3)]
        for k, v in self.entries:
            parts[sstable.shard_of(k, 3)].append((k, v))
        self.assertEqual([sstable.shard_of(k, 3) for k, _ in self.entries],
                         sstable.shards_of([k for k, _ in self.entries], 3))
        for shard in range(3):
            for attempt in range(2):  # a rerun rewrites from scratch
                w = sstable.ShardWriter(base, shard, 3, set_id)
                for k, v in parts[shard][attempt:]:
                    w.add(k, v)
                self.assertFalse(attempt == 0 and os.path.exists(w.path))
                w.build()
                self.assertEqual(len(parts[shard]) - attempt, w.count)
        wrong = sstable.ShardWriter(base, 0, 3, set_id)
        wrong.add(parts[1][0][0], b"v")
        self.assertRaises(ValueError, wrong.build)
        self.assertEqual(3, len(os.listdir(self.dir)))  # no leftovers
        with sstable.Table(base + "-*") as t:
            self.assertEqual(len(self.entries) - 3, len(t))
            for shard in range(3):
                for k, v in parts[shard][1:]:
                    self.assertEqual(v, t.get(k))
                self.assertIsNone(t.get(parts[shard][0][0]))

    def test_dropped_files_are_listed(self):
        # Two builds that claim set 9: the view drops the second one's shard.
        paths = []
        for name, key in (("a", b"a"), ("b", b"e")):
            w = sstable.ShardWriter(self.path(name), 0, 1, 9)
            w.add(key, b"v")
            w.build()
            paths.append(w.path)
        with sstable.Table(paths) as t:
            self.assertEqual([paths[1]], t.dropped_files)
            self.assertEqual(1, len(t))
            self.assertIsNone(t.get(b"e"))
        self.assertEqual([], sstable.Table(paths[0]).dropped_files)
        self.assertRaises(ValueError, lambda: t.dropped_files)

    def test_patterns_skip_unfinished_files(self):
        base = self.path("u")
        with sstable.ShardedBuilder(base, 3) as b:
            for k, v in self.entries:
                b.add(k, v)
        # What killed writers leave behind.
        for name in ("u-00000-of-00003.sstmp",
                     ".u-00001-of-00003.part.0123456789abcdef"):
            with open(self.path(name), "wb") as f:
                f.write(b"unfinished")
        for pattern in (base + "-*", self.path("*")):
            with sstable.Table(pattern) as t:
                self.assertEqual(len(self.entries), len(t))

    def test_flags(self):
        sstable.set_flag("on_disk_sstable_block_cache", 256)
        sstable.set_flag("on_disk_sstable_block_cache", "128")
        path = self.path("m.sst")
        with sstable.Builder(path, codec="snappy") as b:
            for k, v in self.entries:
                b.add(k, v)
        sstable.set_flag("on_disk_sstable_mmap", True)
        try:
            with sstable.Table(path) as t:  # read through a memory map
                self.assertEqual(sorted(self.entries), list(t))
                for k, v in self.entries[::9]:
                    self.assertEqual(v, t.get(k))
        finally:
            sstable.set_flag("on_disk_sstable_mmap", False)
        self.assertRaises(ValueError, sstable.set_flag, "no_such_flag", 1)
        self.assertRaises(ValueError, sstable.set_flag,
                          "on_disk_sstable_block_cache", "many")

    def test_policies(self):
        self.assertEqual(0, sstable.shard_of(b"anything", 1))
        self.assertEqual(3, sstable.shard_of(b"1f", 4, "DocIDSharding"))
        self.assertEqual(1, sstable.shard_of(b"a", 4))
        self.assertRaises(ValueError, sstable.shard_of, b"a", 0)
        self.assertRaises(ValueError, sstable.shard_of, b"a", 2, "NoSuch")
        self.assertEqual("p-00003-of-00010", sstable.shard_path("p", 3, 10))


class DamageAndMisuseTest(Base):

    def build(self, name, count, block_size=256):
        path = self.path(name)
        with sstable.Builder(path, block_size=block_size) as b:
            for i in range(count):
                b.add(b"key%06d" % i, b"value-%d" % i * 3)
        return path

    def test_damaged_block_stops_iteration_with_error(self):
        path = self.build("d.sst", 2000)
        with open(path, "r+b") as f:
            data = f.read()
            middle = data.index(b"DATABLK*", len(data) // 3)
            f.seek(middle)
            f.write(b"XXXXXXXX")
        with sstable.Table(path) as t:
            seen = []
            with self.assertRaises(sstable.SSTableError) as raised:
                for k, _ in t:
                    seen.append(k)
            self.assertIn(path, str(raised.exception))
            self.assertTrue(0 < len(seen) < 2000)
            self.assertEqual([b"key%06d" % i for i in range(len(seen))], seen)
            damaged_key = b"key%06d" % len(seen)
            self.assertRaises(sstable.SSTableError, t.get, damaged_key)

    def test_reverse_walk_with_stop_reads_nothing_above_it(self):
        # The last block is damaged: a walk from the last entry fails
        # there, one that seeks to `stop` never reads it.
        path = self.build("top.sst", 2000)
        with open(path, "r+b") as f:
            data = f.read()
            f.seek(data.rindex(b"DATABLK*"))
            f.write(b"XXXXXXXX")
        keys = [b"key%06d" % i for i in range(2000)]
        with sstable.Table(path) as t:
            with self.assertRaises(sstable.SSTableError):
                list(t.keys(reverse=True))
            for start, stop in ((b"", b"key001500"),
                                (b"key000100", b"key0015"),
                                (b"key001900", b"key001901")):
                want = [k for k in keys if start <= k < stop][::-1]
                self.assertEqual(want, list(t.keys(start, stop, True)))
                self.assertEqual(
                    [(k, b"value-%d" % int(k[3:]) * 3) for k in want],
                    list(t.items(start=start, stop=stop, reverse=True)))

    def test_bloom_reaches_every_builder(self):
        # The filter item: a 10-byte header and 10 bits per key (at least
        # 8 bytes), in every table a builder writes with bloom=True only.
        def filter_sizes(paths):
            sizes = []
            for path in paths:
                with sstable.Table(path) as t:
                    sizes.append(len(t.metadata(b"sstable.BLOOM")))
            return sizes
        keys = [b"key%06d" % i for i in range(800)]
        for bloom in (False, True):
            single = self.path("b%d.sst" % bloom)
            with sstable.Builder(single, bloom=bloom) as b:
                for k in keys:
                    b.add(k, b"v" + k)
            self.assertEqual([10 + 1000 if bloom else 0],
                             filter_sizes([single]))
            base = self.path("set%d" % bloom)
            with sstable.ShardedBuilder(base, 3, bloom=bloom) as b:
                for k in keys:
                    b.add(k, b"v" + k)
            counts = []
            for path in b.paths:
                with sstable.Table(path) as t:
                    counts.append(len(t))
            self.assertEqual([10 + max(8, (n * 10 + 7) // 8) if bloom else 0
                              for n in counts], filter_sizes(b.paths))
            with sstable.Table(base + "-*") as t:
                self.assertEqual([b"v" + k for k in keys],
                                 [t.get(k) for k in keys])
                self.assertIsNone(t.get(b"absent"))
            with sstable.ShardWriter(self.path("w%d" % bloom), 0, 1, 7,
                                     bloom=bloom) as w:
                w.add(b"k", b"v")
            self.assertEqual([18 if bloom else 0], filter_sizes([w.path]))

    def test_checksums_catch_damage_the_codec_cannot_see(self):
        # One flipped byte inside an uncompressed value: without checksums
        # it reads back changed; with them the walk and get raise.
        probe = self.path("probe.sst")
        with sstable.Builder(probe, checksums=True) as b:
            b.add(b"k", b"v")
        with sstable.Table(probe) as t:
            self.assertEqual(8, len(t.metadata(b"sstable.BLOCK_XXH3_64")))
        for checksums in (False, True):
            path = self.path("c%d.sst" % checksums)
            with sstable.Builder(path, checksums=checksums) as b:
                for i in range(500):
                    b.add(b"key%06d" % i, b"value-%06d" % i)
            with open(path, "r+b") as f:
                data = f.read()
                f.seek(data.index(b"value-000250") + 8)
                f.write(b"X")
            with sstable.Table(path) as t:
                if not checksums:
                    self.assertEqual(b"value-00X250", t.get(b"key000250"))
                    continue
                self.assertRaises(sstable.SSTableError, t.get, b"key000250")
                with self.assertRaises(sstable.SSTableError):
                    list(t)

    def test_negative_entry_count(self):
        path = self.build("n.sst", 10)
        with open(path, "r+b") as f:
            f.seek(-60 + 48, os.SEEK_END)
            f.write(struct.pack(">i", -1))
        with sstable.Table(path) as t:
            self.assertRaises(sstable.SSTableError, len, t)
            self.assertEqual(10, len(list(t)))

    def test_entry_count_beyond_an_int(self):
        for name in ("big1.sst", "big2.sst"):
            path = self.build(name, 10)
            with open(path, "r+b") as f:
                f.seek(-60 + 48, os.SEEK_END)
                f.write(struct.pack(">i", 1500000000))
        with sstable.Table(self.path("big*.sst")) as t:
            self.assertEqual(3000000000, len(t))

    def test_non_regular_files_refused_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for pattern_list in (fifo, self.dir, [fifo], fifo + "," + fifo):
            with self.assertRaises(sstable.SSTableError) as raised:
                sstable.Table(pattern_list)
            self.assertIn("not a regular file", str(raised.exception))
        with self.assertRaises(sstable.SSTableError) as raised:
            sstable.Table(self.path("nothing-*"))
        self.assertIn("no table file matches", str(raised.exception))

    def test_close_from_another_thread_raises_value_error(self):
        path = self.build("c.sst", 3000)
        for _ in range(20):
            t = sstable.Table(path)
            failures = []

            def reader():
                try:
                    while True:
                        t.get(b"key001234")
                        for _ in t.items(start=b"key002900"):
                            pass
                except ValueError:
                    pass
                except Exception as e:  # anything else is a failure
                    failures.append(e)

            threads = [threading.Thread(target=reader) for _ in range(2)]
            for th in threads:
                th.start()
            t.close()
            for th in threads:
                th.join()
            self.assertEqual([], failures)

    def test_quiet_by_default_reason_in_exception(self):
        junk = self.path("junk.sst")
        with open(junk, "wb") as f:
            f.write(b"j" * 200)
        code = ("import sstable\n"
                "try:\n"
                "    sstable.Table(%r)\n"
                "except sstable.SSTableError as e:\n"
                "    print(e)\n" % junk)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True)
        self.assertEqual(b"", r.stderr)
        self.assertIn(b"cannot open table", r.stdout)
        self.assertIn(b"junk.sst:", r.stdout)  # the library's reason
        with self.assertLogs("sstable", "WARNING"):
            self.assertRaises(sstable.SSTableError, sstable.Table, junk)


class FastPathTest(Base):
    """sstable._speedups against the ctypes calls it stands in for."""

    def setUp(self):
        super().setUp()
        from sstable import _native
        _native.library()
        self.native = _native
        if os.environ.get("SSTABLE_EXPECT_SPEEDUPS") == "1":
            self.assertIsNotNone(_native.speedups)
        if _native.speedups is None:
            self.skipTest("sstable._speedups is not built")

    def test_lookups_and_batches_agree_with_ctypes(self):
        fast, native = self.native.speedups, self.native
        # Values around the extension's first buffer (1024 bytes).
        entries = sorted(random_entries(7, 300) + [
            (b"v%05d" % n, bytes(range(256)) * (n // 256) + b"x" * (n % 256))
            for n in (0, 1023, 1024, 1025, 70000)])
        with sstable.Builder(self.path("f.sst"), block_size=1 << 12) as b:
            for k, v in entries:
                b.add(k, v)
        with sstable.Table(self.path("f.sst")) as t:
            ptr = t._h.ptr
            for k, v in entries:
                self.assertEqual(v, fast.get(ptr, k))
                self.assertEqual(v, native._ctypes_get(ptr, k))
            for absent in (b"", b"\xff" * 20, b"\x00" * 13):  # keys: 1-12 bytes
                self.assertIsNone(fast.get(ptr, absent))
            for what in (1, 2, 3):
                want = entries[:50]
                if what != 3:
                    want = [e[what - 1] for e in want]
                for fn in (fast.next_batch, native._ctypes_next_batch):
                    it = self.iterator(ptr)
                    try:
                        self.assertEqual((want, None), fn(it, what, 50, 1 << 20))
                    finally:
                        native.lib.sst_iter_destroy(it)

    def test_batches_with_counts_no_array_could_hold(self):
        # Counts whose offsets (or pickled items) overflow a size: each walk
        # is still whole, in batches bounded by max_bytes.
        native = self.native
        entries = sorted(random_entries(9, 400))
        with sstable.Builder(self.path("h.sst"), block_size=1 << 10) as b:
            for k, v in entries:
                b.add(k, v)
        fns = [(native._ctypes_next_batch, 2 ** 64 - 1),
               (self.native.speedups.next_batch, 2 ** 63 - 1)]
        with sstable.Table(self.path("h.sst")) as t:
            for what, (fn, top), count, max_bytes in itertools.product(
                    (1, 2, 3), fns, (None, 2 ** 63, 2 ** 61, 2 ** 40),
                    (1 << 20, 300, 2 ** 63 - 1)):
                want = entries if what == 3 else [e[what - 1] for e in entries]
                it, got = self.iterator(t._h.ptr), []
                try:
                    while True:
                        batch, reason = fn(it, what, min(count or top, top),
                                           max_bytes)
                        self.assertIsNone(reason)
                        if not batch:
                            break
                        got += batch
                finally:
                    native.lib.sst_iter_destroy(it)
                self.assertEqual(want, got, (what, count, max_bytes))

    def iterator(self, table):
        it = self.native.lib.sst_iter_create(table, False, b"", 0, None, 0,
                                             None)
        self.assertTrue(it)
        return it

    def test_misuse_raises_instead_of_crashing(self):
        fast = self.native.speedups
        self.assertRaises(TypeError, fast.get, 0, "str key")
        self.assertRaises(TypeError, fast.get, 0)
        self.assertRaises(ValueError, fast.next_batch, 0, 9, 1, 1)
        # A null handle is refused by the library with a reason.
        self.assertRaises(sstable.SSTableError, fast.get, 0, b"k")
        self.assertEqual(([], "null iterator handle"),
                         fast.next_batch(0, 3, 1, 1))


if __name__ == "__main__":
    unittest.main()
