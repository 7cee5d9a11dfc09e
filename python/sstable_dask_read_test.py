"""Tests of key-range sets through the binding and of sstable.dask's read
side: read_shard_set, read_shard_set_bag and lookup_many on a real
distributed.LocalCluster (two worker processes on loopback; marked
dask_cluster, skipped where no cluster can start), and the key-range
build of build_shard_set. Needs Debian's python3-dask, python3-distributed,
python3-pandas and python3-pytest."""

import os
import random
import sys

import dask.bag as db
import pytest

import sstable
# The two-worker cluster of the build tests, one per test module.
from sstable_dask_test import client  # noqa: F401  (a pytest fixture)
from sstable.dask import (build_shard_set, lookup_many, read_shard_set,
                          read_shard_set_bag, sample_split_points)

cluster_test = pytest.mark.dask_cluster


def random_pairs(n, seed, zipf=False):
    """(key, value) pairs of bytes: uniform keys, or Zipf-skewed ones (a
    few keys repeat very often), some with zero and 0xff bytes."""
    rnd = random.Random(seed)
    pairs = []
    for i in range(n):
        if zipf:
            rank = int(rnd.paretovariate(1.2))
            key = b"z%08d\xff" % rank
        else:
            key = b"u\x00%08x" % rnd.randrange(1 << 32)
        pairs.append((key, b"v%d" % i))
    return pairs


def model_sorted(pairs):
    return sorted(pairs)


def test_sharded_builder_cuts_and_routes_by_split_points(tmp_path):
    pairs = random_pairs(5000, 1)
    out = str(tmp_path / "cut")
    b = sstable.ShardedBuilder(out, 5, policy="KeyRangeSharding")
    for k, v in pairs:
        b.add(k, v)
    b.build()
    assert len(b.split_points) == 4 and b.split_points == sorted(
        b.split_points)
    counts = [len(sstable.Table(p)) for p in b.paths]
    assert max(counts) <= 1.05 * len(pairs) / 5
    with sstable.Table(out + "-*") as t:
        assert t.split_points == b.split_points
        assert sorted(t.items()) == model_sorted(pairs)
        for k, v in pairs[:200]:
            assert t.get(k) is not None
    for i, path in enumerate(b.paths):
        lo = b.split_points[i - 1] if i else b""
        hi = b.split_points[i] if i < 4 else None
        with sstable.Table(path) as shard:
            assert shard.split_points == b.split_points
            assert all(lo <= k and (hi is None or k < hi)
                       for k in shard.keys())
    # Given split points route; points that do not fit are refused.
    given = [b"u\x004", b"u\x008"]
    b = sstable.ShardedBuilder(str(tmp_path / "given"), 3,
                               policy="KeyRangeSharding", split_points=given)
    for k, v in pairs:
        b.add(k, v)
    b.build()
    assert b.split_points == given
    for path, shard in zip(b.paths, range(3)):
        with sstable.Table(path) as t:
            assert {sstable.shard_of(k, 3, "KeyRangeSharding", given)
                    for k in t.keys()} == {shard}
    with pytest.raises(ValueError):
        sstable.ShardedBuilder(str(tmp_path / "bad"), 3,
                               policy="KeyRangeSharding", split_points=[b"a"])
    with pytest.raises(ValueError):
        sstable.ShardedBuilder(str(tmp_path / "bad"), 3,
                               split_points=[b"a", b"b"])
    b = sstable.ShardedBuilder(str(tmp_path / "fp"), 2)
    b.add(b"a", b"1")
    b.build()
    assert b.split_points is None


def _damage_first_block(path):
    """Overwrites the magic of the table's first data block."""
    with open(path, "r+b") as f:
        f.write(b"XXXXXXXX")


def test_bounded_scans_read_only_the_shards_they_meet(tmp_path):
    """A scan of a key-range set never reads a shard outside its range:
    with the shards on both sides of the range damaged, the scan still
    reads every entry of the range, forwards and backwards."""
    points = [b"k1", b"k2", b"k3"]
    out = str(tmp_path / "r")
    b = sstable.ShardedBuilder(out, 4, policy="KeyRangeSharding",
                               split_points=points)
    keys = [b"k%d%03d" % (s, i) for s in range(4) for i in range(300)]
    for k in keys:
        b.add(k, b"v" + k)
    b.build()
    _damage_first_block(b.paths[0])
    _damage_first_block(b.paths[2])
    want = [(k, b"v" + k) for k in keys if b"k1" <= k < b"k2"]
    with sstable.Table(out + "-*") as t:
        assert list(t.items(b"k1", b"k2")) == want
        assert list(t.items(b"k1", b"k2", reverse=True)) == want[::-1]
        # A range that reaches into a damaged shard reads it.
        with pytest.raises(sstable.SSTableError):
            list(t.items(b"k1", b"k2\x00"))
        with pytest.raises(sstable.SSTableError):
            list(t.items(b"", b"k2", reverse=True))


def test_hex_policy_warns_on_the_logger(tmp_path, caplog):
    b = sstable.ShardedBuilder(str(tmp_path / "hex"), 4,
                               policy="DocIDSharding")
    for i in range(100):
        b.add(b"user%d" % i, b"v")
    b.add(b"1f", b"v")
    with caplog.at_level("WARNING", logger="sstable"):
        b.build()
    lines = [r.getMessage() for r in caplog.records
             if "hexadecimal" in r.getMessage()]
    assert lines == ["100 keys are not hexadecimal text, which the "
                     "DocIDSharding policy reads (first: user0); such keys "
                     "mostly go to one shard"]


def test_shard_writer_takes_the_set_split_points(tmp_path):
    points = [b"b", b"d"]
    out = str(tmp_path / "w")
    for shard, keys in enumerate([[b"a"], [b"b", b"c"], [b"d", b"z"]]):
        w = sstable.ShardWriter(out, shard, 3, 42, policy="KeyRangeSharding",
                                split_points=points)
        for k in keys:
            w.add(k, b"v" + k)
        w.build()
    with sstable.Table(out + "-*") as t:
        assert t.split_points == points
        assert [k for k, _ in t.items(b"b", b"d")] == [b"b", b"c"]
        assert [k for k, _ in t.items(b"a", b"e", reverse=True)] == [
            b"d", b"c", b"b", b"a"]
        assert t.get(b"c") == b"vc"
    w = sstable.ShardWriter(out, 1, 3, 42, policy="KeyRangeSharding",
                            split_points=points)
    w.add(b"e", b"x")
    with pytest.raises(ValueError, match="belongs to shard 2"):
        w.build()


def test_sample_split_points_balance(tmp_path):
    """Shard sizes of the Dask key-range build, with the sampled split
    points, on uniform and Zipf-skewed keys (synchronous scheduler)."""
    import dask
    with dask.config.set(scheduler="sync"):
        for zipf in (False, True):
            pairs = random_pairs(40000, 3, zipf)
            bag = db.from_sequence(pairs, npartitions=8)
            out = str(tmp_path / ("z" if zipf else "u"))
            result = build_shard_set(bag, out, 8, policy="KeyRangeSharding")
            counts = [n for _, n in result]
            assert sum(counts) == len(pairs)
            mean = len(pairs) / 8
            # The largest run of one key bounds a shard from below.
            biggest = max(sum(1 for _ in g) for _, g in
                          __import__("itertools").groupby(
                              sorted(k for k, _ in pairs)))
            assert max(counts) <= max(1.5 * mean, biggest + 0.5 * mean), (
                zipf, counts)
            with sstable.Table(out + "-*") as t:
                assert sorted(t.items()) == model_sorted(pairs)
                points = t.split_points
            assert len(points) == 7 and points == sorted(points)
            # Shard i holds the keys of [points[i-1], points[i]).
            for i, (path, n) in enumerate(result):
                if n == 0:
                    continue
                with sstable.Table(path) as shard:
                    keys = list(shard.keys())
                assert i == 0 or points[i - 1] <= keys[0]
                assert i == 7 or keys[-1] < points[i]
    points = sample_split_points(db.from_sequence(
        random_pairs(1000, 3), npartitions=3), 4)
    assert len(points) == 3 and points == sorted(points)


@cluster_test
def test_read_shard_set_of_a_range_set(client, tmp_path):
    pairs = random_pairs(30000, 5)
    bag = db.from_sequence(pairs, npartitions=6)
    out = str(tmp_path / "r")
    build_shard_set(bag, out, 6, policy="KeyRangeSharding")
    df = read_shard_set(out + "-*")
    assert df.npartitions == 6 and df.known_divisions
    with sstable.Table(out + "-*") as t:
        points = t.split_points
    ordered = model_sorted(pairs)
    assert list(df.divisions) == [ordered[0][0]] + points + [ordered[-1][0]]
    got = df.compute()
    assert sorted(zip(got["key"], got["value"])) == ordered
    assert list(got.index) == list(got["key"])
    # .loc reads only the partitions that meet the range.
    lo, hi = points[1], points[2] + b"\x00"
    sub = df.loc[lo:hi]
    assert sub.npartitions <= 2
    want = [p for p in ordered if lo <= p[0] <= hi]
    part = sub.compute()
    assert sorted(zip(part["key"], part["value"])) == want
    # start and stop bound the read; partitions outside are left out.
    df = read_shard_set(out + "-*", start=points[0], stop=points[2])
    assert df.npartitions == 2
    part = df.compute()
    assert sorted(zip(part["key"], part["value"])) == [
        p for p in ordered if points[0] <= p[0] < points[2]]
    bag_pairs = read_shard_set_bag(out + "-*").compute()
    assert sorted(bag_pairs) == ordered
    # Workers did the reading.
    assert len(client.run(os.getpid)) == 2


@cluster_test
def test_read_shard_set_of_a_hash_set_and_one_table(client, tmp_path):
    pairs = random_pairs(20000, 7)
    out = str(tmp_path / "h")
    build_shard_set(db.from_sequence(pairs, npartitions=4), out, 4)
    df = read_shard_set(out + "-*")
    assert df.npartitions == 4 and not df.known_divisions
    got = df.compute()
    assert sorted(zip(got["key"], got["value"])) == model_sorted(pairs)
    one = str(tmp_path / "one")
    with sstable.Builder(one) as b:
        for k, v in pairs:
            b.add(k, v)
    size = os.path.getsize(one)
    df = read_shard_set(one, partition_bytes=size // 4)
    assert 3 <= df.npartitions <= 4 and df.known_divisions
    got = df.compute()
    assert list(zip(got["key"], got["value"])) == sorted(
        pairs, key=lambda p: p[0])
    assert list(df.divisions[1:-1]) == sstable.Table(one).cut_keys(
        df.npartitions)


@cluster_test
def test_a_published_key_range_set_reads_by_its_name(client, tmp_path):
    """A key-range set published under NAME: its manifest carries the
    split points, so NAME routes and reads as the set, one partition per
    shard file of the version it names."""
    pairs = random_pairs(8000, 11)
    name = str(tmp_path / "pub")
    b = sstable.ShardedBuilder(name, 4, policy="KeyRangeSharding",
                               publish=True)
    for k, v in pairs:
        b.add(k, v)
    b.build()
    with sstable.Table(name) as t:
        assert t.split_points == b.split_points
    df = read_shard_set(name)
    assert df.npartitions == 4 and df.known_divisions
    assert list(df.divisions[1:-1]) == b.split_points
    got = df.compute()
    assert sorted(zip(got["key"], got["value"])) == model_sorted(pairs)
    keys = [k for k, _ in pairs[:300]] + [b"absent"]
    with sstable.Table(name) as t:
        assert lookup_many(name, keys) == [t.get(k) for k in keys]


@cluster_test
def test_lookup_many_against_the_model(client, tmp_path):
    pairs = random_pairs(20000, 9)
    model = {}
    for k, v in pairs:
        model.setdefault(k, v)  # the first value of a key answers
    rnd = random.Random(4)
    keys = [rnd.choice(pairs)[0] for _ in range(500)] + [
        b"absent", b"", b"\xff\xff"]
    for policy in ("KeyRangeSharding", "FingerprintSharding"):
        out = str(tmp_path / policy)
        build_shard_set(db.from_sequence(pairs, npartitions=4), out, 5,
                        policy=policy)
        with sstable.Table(out + "-*") as t:
            view = [t.get(k) for k in keys]
        got = lookup_many(out + "-*", keys)
        assert got == view
        assert got[:500] == [model[k] for k in keys[:500]]
        assert got[-3:] == [None, None, None]


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider"] + sys.argv[1:]))
