"""Tests of the binding's extended features: any bytes through every codec
and block size against a sorted model, iteration bounds and direction,
builder options, merged views and shard sets, damaged tables, and the
misuse a new user runs into (closing across threads, FIFOs, reserved keys,
empty entries, noisy logs)."""

import array
import itertools
import os
import logging
import random
import struct
import subprocess
import sys
import threading

import pytest

import sstable


def mapped(name):
    """True when a memory mapping of this process names a file whose path
    contains `name`."""
    with open("/proc/self/maps") as maps:
        return any(name in line for line in maps)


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
        assert before == threads()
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


# The Dask split's routing and grouping of a chunk of entries by shard, in
# the extension, against the bucket records a Python model makes.

def split_pairs(*args):
    sstable._native.library()  # binds the extension
    return sstable._native.speedups.split_pairs(*args)


def policy(shards, name="FingerprintSharding"):
    return sstable._builders.policy_handle(name, shards)


def model_records(pairs, shards, name):
    """Each shard's record (b"" when it has no entry): the header, the
    offsets of its key, value, key, value ... pieces and the pieces."""
    records = []
    for shard in range(shards):
        pieces = [piece for k, v in pairs
                  if sstable.shard_of(k, shards, name) == shard
                  for piece in (k, v)]
        if not pieces:
            records.append(b"")
            continue
        offsets = array.array("Q", itertools.accumulate(map(len, pieces),
                                                        initial=0))
        records.append(struct.pack("<QQ", offsets[-1], len(offsets)) +
                       offsets.tobytes() + b"".join(pieces))
    return records


@pytest.mark.parametrize("n, shards, name", [
    (0, 1, "FingerprintSharding"), (1, 1, "FingerprintSharding"),
    (3, 5, "FingerprintSharding"), (50, 3, "DocIDSharding"),
    (2000, 8, "FingerprintSharding")])
def test_split_pairs_against_model(n, shards, name):
    rng = random.Random(n * 31 + shards)
    pairs = [(rng.randbytes(rng.randrange(0, 20)),
              rng.randbytes(rng.randrange(0, 40))) for _ in range(n)]
    into, scratch = bytearray(b"x" * 7), bytearray()  # too small
    sizes = split_pairs(pairs, policy(shards, name), shards, into, scratch)
    want = model_records(pairs, shards, name)
    assert [len(r) for r in want] == sizes
    assert b"".join(want) == bytes(into[:sum(sizes)])
    # A smaller chunk reuses the buffers: they are never shrunk.
    capacity = len(into), len(scratch)
    sizes = split_pairs(pairs[:1], policy(shards, name), shards, into,
                        scratch)
    assert capacity == (len(into), len(scratch))
    assert b"".join(model_records(pairs[:1], shards, name)) == bytes(
        into[:sum(sizes)])


@pytest.mark.parametrize("pairs, shards, error", [
    ([(b"k", "v")], 1, TypeError),  # the caller converts these
    ([(b"k", bytearray(b"v"))], 1, TypeError),
    ([[b"k", b"v"]], 1, TypeError),
    ([(b"k", b"v", b"w")], 1, TypeError),
    ((), 1, TypeError),  # not a list
    ([(b"k", b"v")], 0, ValueError),
])
def test_split_pairs_refuses_bad_chunks(pairs, shards, error):
    with pytest.raises(error):
        split_pairs(pairs, policy(max(shards, 1)), shards, bytearray(),
                    bytearray())


def test_split_pairs_refuses_routes_outside_its_shards():
    # A policy of more shards than the call names routes keys past the
    # last bucket: refused before any byte is laid out.
    pairs = [(b"k%03d" % i, b"v") for i in range(64)]
    assert max(sstable.shards_of([k for k, _ in pairs], 8)) >= 2
    into = bytearray(b"untouched")
    with pytest.raises(ValueError, match="routed to shard"):
        split_pairs(pairs, policy(8), 2, into, bytearray())
    assert bytes(into) == b"untouched"


def test_next_batch_refuses_a_negative_size(path_in):
    with sstable.Builder(path_in("n.sst")) as b:
        b.add(b"k", b"v")
    with sstable.Table(path_in("n.sst")) as t:
        lib, fast = sstable._native.lib, sstable._native.speedups
        it = lib.sst_iter_create(t._h.ptr, False, b"", 0, None, 0, None)
        try:
            for what, entries, size in ((3, 1, -1), (3, -1, 10), (0, 1, 10),
                                        (-1, 1, 10), (4, 1, 10)):
                with pytest.raises(ValueError):
                    fast.next_batch(it, what, entries, size)
            assert ([(b"k", b"v")], None) == fast.next_batch(it, 3, 5, 100)
        finally:
            lib.sst_iter_destroy(it)


@pytest.mark.parametrize("shard, shards", [(7, 4), (4, 4), (-1, 4), (0, 0)])
def test_shard_path_refuses_a_shard_of_no_set(shard, shards):
    with pytest.raises(ValueError, match="no such shard"):
        sstable.shard_path("p", shard, shards)


def test_shard_path_names_a_shard():
    assert "p-00003-of-00004" == sstable.shard_path("p", 3, 4)


def test_split_pairs_needs_two_buffers_and_a_policy():
    one = bytearray()
    with pytest.raises(ValueError):
        split_pairs([(b"k", b"v")], policy(2), 2, one, one)
    with pytest.raises(ValueError):
        split_pairs([(b"k", b"v")], 0, 2, bytearray(), bytearray())


# Shard sets and merged views.

@pytest.fixture(scope="module")
def entries(random_entries):
    """3000 distinct binary entries."""
    return random_entries(11, 3000)


def test_sharded_builder_read_as_one_table(tmp_dir, path_in, entries):
    base = path_in("set")
    with sstable.ShardedBuilder(base, 5, memory_limit=50000) as b:
        for k, v in entries:
            b.add(k, v)
        b.add_metadata(b"owner", b"me")
        pytest.raises(ValueError, b.add_metadata, b"ShardID", b"1")
    assert sorted(b.paths) == sorted(path_in(n) for n in os.listdir(tmp_dir))
    ids = set()
    for i, path in enumerate(b.paths):
        with sstable.Table(path) as shard:
            assert b"%d" % i == shard.metadata(b"ShardID")
            assert b"5" == shard.metadata(b"NumShard")
            assert b"FingerprintSharding" == shard.metadata(b"ShardingPolicy")
            ids.add(shard.metadata(b"SSTableSetID"))
            for k in shard.keys():
                assert i == sstable.shard_of(k, 5)
    assert 1 == len(ids)
    model = sorted(entries)
    for pattern_list, mmap in itertools.product(
            (base + "-*", ",".join(b.paths), b.paths,
             [base + "-0000[0-2]-of-00005", base + "-0000[34]*"]),
            (False, True)):
        with sstable.Table(pattern_list, mmap=mmap) as t:
            assert mmap == mapped(base)
            assert len(model) == len(t)
            assert model == list(t)
            assert model[::-1] == list(t.items(reverse=True))
            for k, v in model[::5]:
                assert v == t[k]
            assert b"me" == t.metadata(b"owner")


def test_sharded_builder_empty_shards_and_failures(tmp_dir, path_in, entries):
    base = path_in("few")
    key = entries[0][0]
    with sstable.ShardedBuilder(base, 8) as b:  # one shard gets a key
        b.add(key, b"v")
    home = sstable.shard_path(base, sstable.shard_of(key, 8), 8)
    assert [home] == [path_in(n) for n in os.listdir(tmp_dir)]
    with sstable.Table(base + "-*") as t:
        assert [(key, b"v")] == list(t)
    os.remove(home)
    pytest.raises(sstable.SSTableError,
                      sstable.ShardedBuilder(base, 8).build)  # no entry
    # A shard that cannot be put in place fails the build: none of its
    # shards stays, the earlier set of another count does.
    with sstable.ShardedBuilder(base, 2) as b:
        for k, v in entries:
            b.add(k, b"old")
    os.mkdir(sstable.shard_path(base, 1, 4))
    b = sstable.ShardedBuilder(base, 4)
    for k, v in entries:
        b.add(k, v)
    with pytest.raises(sstable.SSTableError, match="is a directory"):
        b.build()
    assert sorted(["few-00000-of-00002", "few-00001-of-00002",
                   "few-00001-of-00004"]) == sorted(os.listdir(tmp_dir))
    os.rmdir(sstable.shard_path(base, 1, 4))
    with sstable.Table(base + "-*") as t:
        assert len(entries) == len(t)
        assert {b"old"} == {v for _, v in t}


def warnings_of(caplog):
    """The messages of the WARNING and higher lines of logger "sstable"."""
    return [r.getMessage() for r in caplog.records
            if r.name == "sstable" and r.levelno >= logging.WARNING]


def test_sharded_builder_rebuilt_with_another_count(tmp_dir, path_in, entries,
                                                    caplog):
    base = path_in("re")
    with sstable.ShardedBuilder(base, 4) as b:
        for k, v in entries:
            b.add(k, b"old" + v)
    with caplog.at_level(logging.WARNING, "sstable"):
        with sstable.ShardedBuilder(base, 2) as b:
            for k, v in entries:
                b.add(k, b"new" + v)
    for i in range(4):  # one line per file of the earlier set
        lines = warnings_of(caplog)
        assert 1 == sum(sstable.shard_path(base, i, 4) in line
                        for line in lines), lines
    assert sorted(b.paths) == sorted(path_in(n) for n in os.listdir(tmp_dir))
    with sstable.Table(base + "-*") as t:
        assert len(entries) == len(t)
        for k, v in entries:
            assert b"new" + v == t[k]
    # The removal alone, for sets written shard by shard: a shard of an
    # earlier set goes; a file of that name that is no table stays.
    key = next(k for k, _ in entries if sstable.shard_of(k, 3) == 2)
    with sstable.ShardWriter(base, 2, 3, 7) as w:
        w.add(key, b"old")
    junk = sstable.shard_path(base, 0, 3)
    with open(junk, "wb") as f:
        f.write(b"junk")
    assert 1 == sstable.remove_other_shard_counts(base, 2)
    assert 0 == sstable.remove_other_shard_counts(base, 2)
    assert os.path.exists(junk)
    os.remove(junk)
    assert sorted(b.paths) == sorted(path_in(n) for n in os.listdir(tmp_dir))
    pytest.raises(sstable.SSTableError,
                      sstable.remove_other_shard_counts,
                      path_in("no/such/dir/set"), 2)


def test_shard_writers_and_reruns(tmp_dir, path_in, entries):
    base = path_in("w")
    set_id = sstable.new_set_id(base)
    parts = [[] for _ in range(3)]
    for k, v in entries:
        parts[sstable.shard_of(k, 3)].append((k, v))
    assert ([sstable.shard_of(k, 3) for k, _ in entries] ==
            sstable.shards_of([k for k, _ in entries], 3))
    for shard in range(3):
        for attempt in range(2):  # a rerun rewrites from scratch
            w = sstable.ShardWriter(base, shard, 3, set_id)
            for k, v in parts[shard][attempt:]:
                w.add(k, v)
            assert not (attempt == 0 and os.path.exists(w.path))
            w.build()
            assert len(parts[shard]) - attempt == w.count
    wrong = sstable.ShardWriter(base, 0, 3, set_id)
    wrong.add(parts[1][0][0], b"v")
    pytest.raises(ValueError, wrong.build)
    assert 3 == len(os.listdir(tmp_dir))  # no leftovers
    with sstable.Table(base + "-*") as t:
        assert len(entries) - 3 == len(t)
        for shard in range(3):
            for k, v in parts[shard][1:]:
                assert v == t.get(k)
            assert t.get(parts[shard][0][0]) is None


def test_dropped_files_are_listed(path_in):
    # Two builds that claim set 9: the view drops the second one's shard.
    paths = []
    for name, key in (("a", b"a"), ("b", b"e")):
        w = sstable.ShardWriter(path_in(name), 0, 1, 9)
        w.add(key, b"v")
        w.build()
        paths.append(w.path)
    with sstable.Table(paths) as t:
        assert [paths[1]] == t.dropped_files
        assert 1 == len(t)
        assert t.get(b"e") is None
    assert [] == sstable.Table(paths[0]).dropped_files
    pytest.raises(ValueError, lambda: t.dropped_files)


def test_patterns_skip_unfinished_files(path_in, entries):
    base = path_in("u")
    with sstable.ShardedBuilder(base, 3) as b:
        for k, v in entries:
            b.add(k, v)
    # What killed writers leave behind.
    for name in ("u-00000-of-00003.sstmp",
                 ".u-00001-of-00003.sstmp"):
        with open(path_in(name), "wb") as f:
            f.write(b"unfinished")
    for pattern in (base + "-*", path_in("*")):
        with sstable.Table(pattern) as t:
            assert len(entries) == len(t)


def test_flags(path_in, entries):
    sstable.set_flag("on_disk_sstable_block_cache", 256)
    sstable.set_flag("on_disk_sstable_block_cache", "128")
    path = path_in("m.sst")
    with sstable.Builder(path, codec="snappy") as b:
        for k, v in entries:
            b.add(k, v)
    sstable.set_flag("on_disk_sstable_mmap", True)
    try:
        with sstable.Table(path) as t:  # read through a memory map
            assert sorted(entries) == list(t)
            for k, v in entries[::9]:
                assert v == t.get(k)
    finally:
        sstable.set_flag("on_disk_sstable_mmap", False)
    pytest.raises(ValueError, sstable.set_flag, "no_such_flag", 1)
    pytest.raises(ValueError, sstable.set_flag,
                      "on_disk_sstable_block_cache", "many")


def test_policies():
    assert 0 == sstable.shard_of(b"anything", 1)
    assert 3 == sstable.shard_of(b"1f", 4, "DocIDSharding")
    assert 1 == sstable.shard_of(b"a", 4)
    pytest.raises(ValueError, sstable.shard_of, b"a", 0)
    pytest.raises(ValueError, sstable.shard_of, b"a", 2, "NoSuch")
    assert "p-00003-of-00010" == sstable.shard_path("p", 3, 10)



def test_policy_handles_freed_after_module_teardown():
    # A thread's cached policy objects may be freed at interpreter exit,
    # after the module's globals are cleared (set to None): freeing them
    # must still work, with nothing printed.
    child = r"""
import sstable, sstable._builders as builders
builders.policy_handle("FingerprintSharding", 4)
builders._native = None  # as interpreter exit clears module globals
builders._policies.cache.clear()
print("done")
"""
    package_dir = os.path.dirname(os.path.dirname(sstable.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [package_dir, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", child], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (0, b"done\n", b"") == (run.returncode, run.stdout, run.stderr)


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


def test_quiet_by_default_reason_in_exception(path_in, caplog):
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


def test_log_level_sets_the_library_minimum(path_in, caplog):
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


def snapshot(directory):
    """Name and bytes of every entry of `directory`."""
    files = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


# Run by a child interpreter under a file-size limit: rebuilds the set
# argv[1] of 4 shards with one value that outgrows the limit.
_OVER_THE_LIMIT = r"""
import resource, signal, sys
import sstable
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (30000, 30000))
b = sstable.ShardedBuilder(sys.argv[1], 4)
for i in range(400):
    b.add(b"key%d" % i, b"new")
b.add(b"big", b"b" * 40000)
try:
    b.build()
except sstable.SSTableError as e:
    print(e)
    sys.exit(0)
sys.exit(1)
"""


def test_failed_rebuild_with_the_same_count_keeps_the_earlier_set(tmp_dir,
                                                                 path_in):
    base = path_in("keep")
    with sstable.ShardedBuilder(base, 4) as b:
        for i in range(400):
            b.add(b"key%d" % i, b"old")
    assert 4 == len(b.report.shards) and 400 == b.report.entries
    for shard in b.report.shards:
        assert shard.written and os.path.getsize(shard.path) == shard.bytes
    before = snapshot(tmp_dir)
    r = subprocess.run([sys.executable, "-c", _OVER_THE_LIMIT, base],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert 0 == r.returncode, r.stderr
    assert b"File too large" in r.stdout
    assert before == snapshot(tmp_dir)
    with sstable.Table(base + "-*") as t:
        assert 400 == len(t) and b"old" == t[b"key5"]


def test_shard_count_limit_everywhere(path_in):
    base = path_in("lim")
    for make in (lambda: sstable.ShardedBuilder(base, 2 ** 31 - 1),
                 lambda: sstable.ShardedBuilder(base, 100000),
                 lambda: sstable.ShardWriter(base, 0, 100000, 1),
                 lambda: sstable.SetFinisher(base, 100000),
                 lambda: sstable.remove_other_shard_counts(base, 0),
                 lambda: sstable.shard_of(b"k", 100000),
                 lambda: sstable.shard_path(base, 0, 100000),
                 lambda: sstable.shard_path(base, 7, 4)):
        with pytest.raises(ValueError):
            make()
    assert base + "-99998-of-99999" == sstable.shard_path(base, 99998, 99999)


def test_second_live_sharded_builder_fails_at_once(tmp_dir, path_in):
    base = path_in("two")
    first = sstable.ShardedBuilder(base, 8)
    first.add(b"k", b"first")
    with pytest.raises(sstable.SSTableError, match="another build of"):
        sstable.ShardedBuilder(base, 8)
    with pytest.raises(sstable.SSTableError, match="another build of"):
        sstable.SetFinisher(base, 2)
    first.build()
    with sstable.ShardedBuilder(base, 8) as second:  # the lock is free again
        second.add(b"k", b"second")
    with sstable.Table(base + "-*") as t:
        assert b"second" == t[b"k"]
    assert sorted(s.path for s in second.report.shards if s.written) == sorted(
        path_in(n) for n in os.listdir(tmp_dir))


def test_set_finisher_puts_shards_written_apart_in_place(tmp_dir, path_in,
                                                         entries):
    base = path_in("apart")
    set_id = sstable.new_set_id(base)
    counts = [0, 0, 0]
    with sstable.SetFinisher(base, 3) as finisher:
        writers = [sstable.ShardWriter(finisher.staging_path, i, 3, set_id)
                   for i in range(3)]
        for k, v in entries:
            shard = sstable.shard_of(k, 3)
            writers[shard].add(k, v)
            counts[shard] += 1
        for w in writers:
            w.build()
        assert [] == [n for n in os.listdir(tmp_dir)
                      if n.startswith("apart-")]
        report = finisher.finish(set_id, entries=counts)
    assert counts == [s.entries for s in report.shards]
    with sstable.Table(base + "-*") as t:
        assert len(entries) == len(t)
    # A shard that claims more entries than it holds fails the finish; the
    # set stays.
    key = next(k for k, _ in entries if sstable.shard_of(k, 3) == 0)
    with sstable.SetFinisher(base, 3) as finisher:
        with sstable.ShardWriter(finisher.staging_path, 0, 3, set_id + 1) as w:
            w.add(key, b"x")
        with pytest.raises(sstable.SSTableError, match="not the 5 written"):
            finisher.finish(set_id + 1, entries=[5, 0, 0])
    assert sorted(["apart-%05d-of-00003" % i for i in range(3)]) == sorted(
        os.listdir(tmp_dir))


def test_published_sets_versions_and_rollback(tmp_dir, path_in):
    name = path_in("pub")
    for tag in (b"one", b"two", b"three"):
        with sstable.ShardedBuilder(name, 4, publish=True) as b:
            for i in range(200):
                b.add(b"k%d" % i, tag)
    assert 3 == b.report.version
    with sstable.Table(name) as t:
        assert 200 == len(t) and b"three" == t[b"k5"]
        assert {b"three"} == {v for _, v in t}
    kept = sstable.versions(name)
    assert [2, 3] == [v.version for v in kept]
    assert [False, True] == [v.current for v in kept]
    assert 200 == kept[1].entries and 4 == kept[1].shards
    assert 2 == sstable.rollback(name)
    with sstable.Table(name) as t:
        assert b"two" == t[b"k5"]
    with pytest.raises(sstable.SSTableError, match="not kept"):
        sstable.rollback(name, 1)
    # Existing shard files of one set publish as the next version.
    parts = path_in("parts")
    with sstable.ShardedBuilder(parts, 2) as b:
        for i in range(50):
            b.add(b"k%d" % i, b"parts")
    with pytest.raises(sstable.SSTableError, match="incomplete set"):
        sstable.publish(name, b.paths[:1])
    assert 4 == sstable.publish(name, b.paths, keep_versions=1)
    with sstable.Table(name) as t:
        assert 50 == len(t) and b"parts" == t[b"k7"]
    assert [4] == [v.version for v in sstable.versions(name)]


def test_bounded_items_of_a_published_name_open_only_the_shards_met(
        tmp_dir, path_in):
    name = path_in("met")
    keys = [b"k%03d" % i for i in range(400)]
    with sstable.ShardedBuilder(name, 4, policy="KeyRangeSharding",
                                publish=True) as b:
        for k in keys:
            b.add(k, b"v" + k)
    paths = [s.path for s in b.report.shards]
    with sstable.Table(paths[1]) as shard:
        inside = list(shard.keys())
    # Every shard file but the one holding the range goes: the bounded
    # walks never open them, forwards or backwards.
    for path in paths[:1] + paths[2:]:
        os.remove(path)
    start, stop = inside[3], inside[-2]
    with sstable.Table(name) as t:
        want = [(k, b"v" + k) for k in keys if start <= k < stop]
        assert want == list(t.items(start, stop))
        assert want[::-1] == list(t.items(start, stop, reverse=True))
        with pytest.raises(sstable.SSTableError, match="is gone"):
            list(t.items(stop, b"z"))  # reaches shard 2


def test_published_set_with_a_lost_shard(tmp_dir, path_in):
    name = path_in("lost")
    with sstable.ShardedBuilder(name, 4, publish=True) as b:
        for i in range(200):
            b.add(b"k%d" % i, b"v%d" % i)
    victim = b.report.shards[sstable.shard_of(b"k5", 4)].path
    os.remove(victim)
    with sstable.Table(name) as t:
        with pytest.raises(sstable.SSTableError, match="is gone"):
            t.get(b"k5")
    with sstable.Table(name, ignore_bad_files=True) as t:
        assert t.get(b"k5") is None
        dropped = t.dropped_files
        assert 1 == len(dropped) and victim in dropped[0]
