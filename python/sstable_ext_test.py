"""Tests of the binding's extended features: any bytes through every codec
and block size against a sorted model, builder options, build threads and
packed entries, damaged tables, and the misuse a new user runs into
(closing across threads, FIFOs, reserved keys, empty entries, noisy logs).
Shard sets are tested in sstable_shards_test.py, the routing of entries to
shards in sstable_split_test.py."""

import array
import itertools
import logging
import os
import random
import struct
import subprocess
import sys
import threading
import time

import pytest

import sstable


# Round trips: every codec x block size x iteration mode against a sorted
# model.

@pytest.mark.parametrize("codec, block_size", itertools.product(
    ("none", "snappy", "zlib", "lzo", "gzip"), (64, 4096)))
def test_binary_entries_against_model(path_in, random_entries, codec,
                                      block_size):
    entries = random_entries(7, 1500)
    model = sorted(entries)
    absent = [k + b"\x00" for k, _ in entries[:50]]
    path = path_in("%s-%d.sst" % (codec, block_size))
    with sstable.Builder(path, codec=codec, block_size=block_size) as b:
        for k, v in entries:
            b.add(k, v)
    with sstable.Table(path) as t:
        check_table(t, model, absent)


def check_table(t, model, absent):
    keys = [k for k, _ in model]
    assert model == list(t)
    assert len(model) == len(t)
    assert model[::-1] == list(t.items(reverse=True))
    assert keys == list(t.keys())
    assert [v for _, v in model] == list(t.values())
    lo, hi = keys[len(keys) // 3], keys[2 * len(keys) // 3]
    inside = [e for e in model if lo <= e[0] < hi]
    assert inside == list(t.items(start=lo, stop=hi))
    assert inside[::-1] == list(t.items(start=lo, stop=hi, reverse=True))
    assert [] == list(t.items(start=hi, stop=lo))
    for k, v in model[::7]:
        assert v == t.get(k)
    for k in absent:
        if k not in keys:
            assert t.get(k) is None


def test_large_value_grows_the_lookup_buffer(path_in):
    big = bytes(range(256)) * 300
    with sstable.Builder(path_in("big.sst")) as b:
        b.add(b"big", big)
        b.add(b"small", b"s")
    with sstable.Table(path_in("big.sst")) as t:
        assert big == t.get(b"big")
        assert b"s" == t.get(b"small")


def test_builder_options(tmp_dir, path_in, random_entries):
    entries = sorted(random_entries(3, 800))
    path = path_in("sorted.sst")
    with sstable.Builder(path, sorted_input=True, codec="snappy") as b:
        for k, v in entries:
            b.add(k, v)
    with sstable.Table(path) as t:
        assert entries == list(t)
    b = sstable.Builder(path_in("bad.sst"), sorted_input=True)
    b.add(b"b", b"1")
    pytest.raises(ValueError, b.add, b"a", b"2")
    b.abandon()
    spilled = path_in("spilled.sst")
    shuffled = list(entries)
    random.Random(1).shuffle(shuffled)
    with sstable.Builder(spilled, memory_limit=4000) as b:
        for k, v in shuffled:
            b.add(k, v)
    with sstable.Table(spilled) as t:
        assert entries == list(t)
    # The abandoned builder leaves nothing behind.
    assert ["sorted.sst", "spilled.sst"] == sorted(os.listdir(tmp_dir))


@pytest.mark.parametrize("bad", [
    {"codec": "brotli"}, {"codec": 9}, {"block_size": 0},
    {"memory_limit": -1}])
def test_refused_builder_options(tmp_dir, path_in, bad):
    pytest.raises(ValueError, sstable.Builder, path_in("x.sst"), **bad)
    # Refused builders leave nothing behind.
    assert [] == os.listdir(tmp_dir)


RESERVED_KEYS = (b"hfile.LASTKEY", b"hfile.AVG_KEY_LEN",
                 b"hfile.AVG_VALUE_LEN", b"hfile.COMPARATOR", b"sstable.",
                 b"sstable.anything",
                 b"sstable.BLOCK_XXH3_64")


def test_refused_entries_and_metadata(tmp_dir, path_in):
    b = sstable.Builder(path_in("t.sst"))
    pytest.raises(ValueError, b.add, b"", b"")
    b.add(b"", b"empty key is fine")
    for key in RESERVED_KEYS:
        with pytest.raises(ValueError, match="reserved"):
            b.add_metadata(key, b"x")
    b.add_metadata(b"hfile.other", b"allowed")
    b.build()
    with sstable.Table(path_in("t.sst")) as t:
        assert [(b"", b"empty key is fine")] == list(t)
        assert [(b"hfile.other", b"allowed")] == t.metadata_items()
    assert ["t.sst"] == os.listdir(tmp_dir)


def test_threads_reach_the_build(path_in):
    # N - 1 more threads while a streaming build of N threads lives (from
    # its first cut blocks on), none once it is built; the file is the same
    # whatever N.
    def threads():
        return len(os.listdir("/proc/self/task"))

    def threads_once_at(want):
        # A thread whose join has returned may stay listed until the
        # kernel has reaped it: wait up to two seconds for the count.
        for _ in range(2000):
            if threads() == want:
                break
            time.sleep(0.001)
        return threads()
    before = threads()
    files = []
    for n in (None, 1, 2, 3, 8):
        path = path_in("t%s.sst" % n)
        with sstable.Builder(path, codec="snappy", block_size=512,
                             sorted_input=True, threads=n) as b:
            for i in range(2000):
                b.add(b"key%06d" % i, b"value-%06d" % i)
            b._hand_over()  # the entries reach the library now
            assert before + (n or 1) - 1 == threads()
        assert before == threads_once_at(before)
        with open(path, "rb") as f:
            files.append(f.read())
    assert all(f == files[0] for f in files)
    for bad in (0, 257, -1):
        with pytest.raises(ValueError, match="threads"):
            sstable.Builder(path_in("bad.sst"), threads=bad)


def test_pipelined_is_two_threads(path_in):
    # pipelined=True, the former name of two threads: one more thread
    # while the streaming build lives, for each builder class; the file is
    # the one written without it. Threads that disagree are refused.
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    files = []
    for pipelined in (False, True):
        path = path_in("p%d.sst" % pipelined)
        with sstable.Builder(path, codec="snappy", block_size=512,
                             sorted_input=True, pipelined=pipelined) as b:
            for i in range(2000):
                b.add(b"key%06d" % i, b"value-%06d" % i)
            b._hand_over()
            assert before + pipelined == threads()
        with open(path, "rb") as f:
            files.append(f.read())
    assert files[0] == files[1]
    with sstable.ShardWriter(path_in("w"), 0, 1, 7, codec="snappy",
                             block_size=512, sorted_input=True,
                             pipelined=True) as w:
        for i in range(2000):
            w.add(b"key%06d" % i, b"value-%06d" % i)
        w._hand_over()
        assert before + 1 == threads()
    assert before == threads()
    sstable.Builder(path_in("two.sst"), threads=2, pipelined=True).abandon()
    for make in (sstable.Builder, lambda p, **kw: sstable.ShardedBuilder(
            p, 2, **kw)):
        with pytest.raises(ValueError, match="pipelined compression is 2"):
            make(path_in("bad.sst"), threads=3, pipelined=True)


@pytest.mark.parametrize("data, offsets", [
    (b"ab", [0, 1, 2000000]), (b"ab", [0, 1, 1 << 30]),
    (b"ab", [0, 1, (1 << 64) - 1]), (b"ab", [1, 1, 2]),
    (b"abc", [0, 2, 1, 3, 3]), (b"ab", [0, 1, 1]), (b"ab", [0, 1]),
    (b"ab", [])])
def test_add_packed_checks_every_offset(path_in, data, offsets):
    b = sstable.Builder(path_in("p.sst"))
    with pytest.raises(ValueError):
        b.add_packed(data, array.array("Q", offsets))
    assert 0 == b.count


def test_add_packed(path_in):
    b = sstable.Builder(path_in("p.sst"))
    pytest.raises(TypeError, b.add_packed, b"ab", [0, 1, 2])
    b.add_packed(b"abc", array.array("Q", [0, 1, 2, 2, 3]))
    b.build()
    with sstable.Table(path_in("p.sst")) as t:
        assert [(b"", b"c"), (b"a", b"b")] == list(t)


# Damaged tables and misuse.

@pytest.fixture
def build(path_in):
    """build(name, count, block_size=256): writes `count` entries
    key000000... to table `name`; returns its path."""
    def make(name, count, block_size=256):
        path = path_in(name)
        with sstable.Builder(path, block_size=block_size) as b:
            for i in range(count):
                b.add(b"key%06d" % i, b"value-%d" % i * 3)
        return path
    return make


def test_damaged_block_stops_iteration_with_error(build):
    path = build("d.sst", 2000)
    with open(path, "r+b") as f:
        data = f.read()
        middle = data.index(b"DATABLK*", len(data) // 3)
        f.seek(middle)
        f.write(b"XXXXXXXX")
    with sstable.Table(path) as t:
        seen = []
        with pytest.raises(sstable.SSTableError) as raised:
            for k, _ in t:
                seen.append(k)
        assert path in str(raised.value)
        assert 0 < len(seen) < 2000
        assert [b"key%06d" % i for i in range(len(seen))] == seen
        damaged_key = b"key%06d" % len(seen)
        pytest.raises(sstable.SSTableError, t.get, damaged_key)


def test_reverse_walk_with_stop_reads_nothing_above_it(build):
    # The last block is damaged: a walk from the last entry fails
    # there, one that seeks to `stop` never reads it.
    path = build("top.sst", 2000)
    with open(path, "r+b") as f:
        data = f.read()
        f.seek(data.rindex(b"DATABLK*"))
        f.write(b"XXXXXXXX")
    keys = [b"key%06d" % i for i in range(2000)]
    with sstable.Table(path) as t:
        with pytest.raises(sstable.SSTableError):
            list(t.keys(reverse=True))
        for start, stop in ((b"", b"key001500"),
                            (b"key000100", b"key0015"),
                            (b"key001900", b"key001901")):
            want = [k for k in keys if start <= k < stop][::-1]
            assert want == list(t.keys(start, stop, True))
            assert ([(k, b"value-%d" % int(k[3:]) * 3) for k in want] ==
                    list(t.items(start=start, stop=stop, reverse=True)))


def test_bloom_reaches_every_builder(path_in):
    # The filter item: a 10-byte header and 10 bits per key (at least 8
    # bytes), in every table a builder writes with bloom=True only.
    def filter_sizes(paths):
        sizes = []
        for path in paths:
            with sstable.Table(path) as t:
                sizes.append(len(t.metadata(b"sstable.BLOOM")))
        return sizes
    keys = [b"key%06d" % i for i in range(800)]
    for bloom in (False, True):
        single = path_in("b%d.sst" % bloom)
        with sstable.Builder(single, bloom=bloom) as b:
            for k in keys:
                b.add(k, b"v" + k)
        assert [10 + 1000 if bloom else 0] == filter_sizes([single])
        base = path_in("set%d" % bloom)
        with sstable.ShardedBuilder(base, 3, bloom=bloom) as b:
            for k in keys:
                b.add(k, b"v" + k)
        counts = []
        for path in b.paths:
            with sstable.Table(path) as t:
                counts.append(len(t))
        assert ([10 + max(8, (n * 10 + 7) // 8) if bloom else 0
                 for n in counts] == filter_sizes(b.paths))
        with sstable.Table(base + "-*") as t:
            assert [b"v" + k for k in keys] == [t.get(k) for k in keys]
            assert t.get(b"absent") is None
        with sstable.ShardWriter(path_in("w%d" % bloom), 0, 1, 7,
                                 bloom=bloom) as w:
            w.add(b"k", b"v")
        assert [18 if bloom else 0] == filter_sizes([w.path])


def test_checksums_catch_damage_the_codec_cannot_see(path_in):
    # One flipped byte inside an uncompressed value: without checksums
    # it reads back changed; with them the walk and get raise.
    probe = path_in("probe.sst")
    with sstable.Builder(probe, checksums=True) as b:
        b.add(b"k", b"v")
    with sstable.Table(probe) as t:
        assert 8 == len(t.metadata(b"sstable.BLOCK_XXH3_64"))
    for checksums in (False, True):
        path = path_in("c%d.sst" % checksums)
        with sstable.Builder(path, checksums=checksums) as b:
            for i in range(500):
                b.add(b"key%06d" % i, b"value-%06d" % i)
        with open(path, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"value-000250") + 8)
            f.write(b"X")
        with sstable.Table(path) as t:
            if not checksums:
                assert b"value-00X250" == t.get(b"key000250")
                continue
            pytest.raises(sstable.SSTableError, t.get, b"key000250")
            with pytest.raises(sstable.SSTableError):
                list(t)


def test_negative_entry_count(build):
    path = build("n.sst", 10)
    with open(path, "r+b") as f:
        f.seek(-60 + 48, os.SEEK_END)
        f.write(struct.pack(">i", -1))
    with sstable.Table(path) as t:
        pytest.raises(sstable.SSTableError, len, t)
        assert 10 == len(list(t))


def test_entry_count_beyond_an_int(path_in, build):
    for name in ("big1.sst", "big2.sst"):
        path = build(name, 10)
        with open(path, "r+b") as f:
            f.seek(-60 + 48, os.SEEK_END)
            f.write(struct.pack(">i", 1500000000))
    with sstable.Table(path_in("big*.sst")) as t:
        assert 3000000000 == len(t)


def test_non_regular_files_refused_at_once(tmp_dir, path_in):
    fifo = path_in("fifo")
    os.mkfifo(fifo)
    for pattern_list in (fifo, tmp_dir, [fifo], fifo + "," + fifo):
        with pytest.raises(sstable.SSTableError) as raised:
            sstable.Table(pattern_list)
        assert "not a regular file" in str(raised.value)
    with pytest.raises(sstable.SSTableError) as raised:
        sstable.Table(path_in("nothing-*"))
    assert "no table file matches" in str(raised.value)


def test_close_from_another_thread_raises_value_error(build):
    path = build("c.sst", 3000)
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
        assert [] == failures


def test_quiet_by_default_reason_in_exception(path_in, caplog, warnings_of):
    junk = path_in("junk.sst")
    with open(junk, "wb") as f:
        f.write(b"j" * 200)
    code = ("import sstable\n"
            "try:\n"
            "    sstable.Table(%r)\n"
            "except sstable.SSTableError as e:\n"
            "    print(e)\n" % junk)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert b"" == r.stderr
    assert b"cannot open " + junk.encode() + b": " in r.stdout
    assert 1 == r.stdout.count(b"junk.sst")  # the library's reason
    with caplog.at_level(logging.WARNING, "sstable"):
        pytest.raises(sstable.SSTableError, sstable.Table, junk)
    assert warnings_of(caplog)


def test_log_level_sets_the_library_minimum(path_in, caplog, warnings_of):
    """set_log_level(level): lines below it no longer reach the logger
    "sstable" at all (the library does not build them), whatever the
    logger's own level; the default passes WARNING and above."""
    paths = []
    for name in ("a.sst", "b.sst"):  # no set id: each lookup warns
        paths.append(path_in(name))
        with sstable.Builder(paths[-1]) as b:
            b.add(b"k", b"v")

    def warnings_of_lookup(t):
        caplog.clear()
        with caplog.at_level(logging.DEBUG, "sstable"):
            assert t.get(b"absent") is None
        return [m for m in warnings_of(caplog)
                if "invalid sharding policy" in m]

    with sstable.Table(paths) as t:
        assert warnings_of_lookup(t)
        try:
            sstable.set_log_level(logging.ERROR)
            assert [] == warnings_of_lookup(t)
            sstable.set_log_level(logging.CRITICAL)
            assert [] == warnings_of_lookup(t)
        finally:
            sstable.set_log_level(logging.WARNING)
        assert warnings_of_lookup(t)
    for bad in (True, "ERROR", 1.5):
        with pytest.raises(TypeError):
            sstable.set_log_level(bad)
