"""Tests of the binding's shard sets and merged views: sharded builders read
as one table, empty shards, rebuilds with another count, shard writers,
patterns, flags, failed rebuilds, the shard count limit, and published sets
with their versions, rollback and lost shards."""

import itertools
import logging
import os
import subprocess
import sys

import pytest

import sstable


def mapped(name):
    """True when a memory mapping of this process names a file whose path
    contains `name`."""
    with open("/proc/self/maps") as maps:
        return any(name in line for line in maps)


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


def test_sharded_builder_rebuilt_with_another_count(tmp_dir, path_in, entries,
                                                    caplog, warnings_of):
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
