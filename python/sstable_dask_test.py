"""Tests of sstable.dask. The end-to-end tests (marked dask_cluster; `-m
"not dask_cluster"` leaves them out, and they skip where no cluster can
start) run a scheduler and two worker processes on loopback that build
shard sets, then read them back through Table by pattern. The others run
a build in a child interpreter under the synchronous scheduler, with the
allocator setting a Dask worker's nanny gives its workers. Needs Debian's
python3-dask, python3-distributed and python3-pytest
(scripts/install_deps.sh installs them)."""

import json
import logging
import os
import signal
import subprocess
import sys
import time

import dask.bag as db
import dask.dataframe as dd
import pandas as pd
import pytest
from distributed import Client, LocalCluster

import sstable
from sstable.dask import build_shard_set

ENTRIES = 200000
SHARDS = 8

cluster_test = pytest.mark.dask_cluster


def make_entry(i):
    # Keys in no particular order, some with zero bytes; values of 0 to 40
    # bytes (never an empty key and value together).
    key = b"k\x00%08x" % ((i * 2654435761) % (1 << 32))
    return key, b"v%d" % i * (i % 5)


def test_split_after_a_failed_write_can_grow_its_buffer(tmp_path):
    """A split whose bucket files cannot be written fails. While its
    exception is kept, as a Dask worker keeps a failed task's, a later
    split in the same thread whose chunks outgrow the thread's buffer
    still writes every entry."""
    small = [(b"k%05d" % i, b"v" * 50) for i in range(1000)]
    with pytest.raises(OSError) as failed:
        sstable.dask._split(small, 4, "FingerprintSharding",
                            str(tmp_path / "missing"))
    large = [(b"k%05d" % i, b"w" * 4000) for i in range(9000)]
    paths = sstable.dask._split(large, 4, "FingerprintSharding",
                                str(tmp_path))
    assert failed.value.__traceback__ is not None  # the exception is held
    written = sum(os.path.getsize(p) for p in paths if p is not None)
    assert written > sum(len(k) + len(v) for k, v in large)


@pytest.fixture(scope="module")
def client():
    """A client of a two-worker cluster on loopback, one thread each."""
    try:
        cluster = LocalCluster(n_workers=2, threads_per_worker=1,
                               processes=True, host="127.0.0.1",
                               dashboard_address=None)
    except Exception as e:  # no process, port or loopback to start on
        pytest.skip("no Dask cluster could start here: %s" % e)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


@cluster_test
def test_shard_set_built_on_two_workers(client, tmp_path):
    bag = db.range(ENTRIES, npartitions=12).map(make_entry)
    out = str(tmp_path / "set")
    result = build_shard_set(bag, out, SHARDS, memory_limit=1 << 20)
    assert [sstable.shard_path(out, i, SHARDS)
            for i in range(SHARDS)] == [p for p, _ in result]
    assert ENTRIES == sum(n for _, n in result)
    # Both workers took part.
    assert 2 == len(client.scheduler_info()["workers"])
    ids = set()
    for i, (path, count) in enumerate(result):
        with sstable.Table(path) as shard:
            assert count == len(shard)
            assert b"%d" % i == shard.metadata(b"ShardID")
            ids.add((shard.metadata(b"SSTableSetID"),
                     shard.metadata(b"ShardingPolicy"),
                     shard.metadata(b"NumShard")))
    assert 1 == len(ids)
    assert (b"FingerprintSharding", b"8") == list(ids)[0][1:]
    # No unfinished shard and no bucket file is left behind.
    assert [] == [n for n in os.listdir(tmp_path) if n.startswith(".")]
    with sstable.Table(out + "-*") as t:
        assert ENTRIES == len(t)
        for i in range(ENTRIES):
            key, value = make_entry(i)
            if t.get(key) != value:
                pytest.fail("entry %d not found" % i)
        assert t.get(b"absent") is None
        keys = list(t.keys())
        assert sorted(keys) == keys


@cluster_test
def test_worker_killed_during_build(client, tmp_path):
    # Kill a worker process once the first shard is staged, while the
    # other shard tasks are pending or running: the lost work is redone
    # (the nanny restarts the worker) and the set is still complete.
    n, shards = 100000, 8
    out = str(tmp_path / "killed")
    bag = db.range(n, npartitions=8).map(make_entry)
    futures = client.compute(build_shard_set(bag, out, shards,
                                             compute=False))
    deadline = time.time() + 60
    # Shards are staged under hidden names until every one is written.
    while time.time() < deadline and not any(
            name.startswith(".killed.") and name.endswith("-of-00008")
            for name in os.listdir(tmp_path)):
        time.sleep(0.01)
    busy = [w for w, keys in client.processing().items() if keys]
    if busy:
        pid = client.run(os.getpid, workers=busy[:1])[busy[0]]
        os.kill(pid, signal.SIGKILL)
    result = client.gather(futures)
    assert n == sum(c for _, c in result)
    with sstable.Table(out + "-*") as t:  # leftovers are hidden names
        assert n == len(t)
        for i in range(0, n, 7):
            key, value = make_entry(i)
            assert value == t.get(key)
    client.wait_for_workers(2, timeout=60)


FRAME_ROWS = 3000
FRAME_KEYS = [make_entry(i)[0] for i in range(FRAME_ROWS)]
FRAME_TEXTS = ["wert %d \u00e9" % i for i in range(FRAME_ROWS)]
FRAME_UTF8 = [t.encode("utf-8") for t in FRAME_TEXTS]


# Bytes and str columns, under the default names and under names of the
# caller's choice (other columns are left out); str is stored as UTF-8.
@cluster_test
@pytest.mark.parametrize("frame, names, want_keys, want_values", [
    (pd.DataFrame({"key": FRAME_KEYS, "value": FRAME_TEXTS}), {},
     FRAME_KEYS, FRAME_UTF8),
    (pd.DataFrame({"other": range(FRAME_ROWS), "v": FRAME_KEYS,
                   "k": FRAME_TEXTS}),
     {"key": "k", "value": "v"}, FRAME_UTF8, FRAME_KEYS),
], ids=["default names", "chosen names"])
def test_dataframe_columns(client, tmp_path, frame, names, want_keys,
                           want_values):
    out = str(tmp_path / "frame")
    result = build_shard_set(dd.from_pandas(frame, npartitions=5), out, 4,
                             **names)
    assert FRAME_ROWS == sum(c for _, c in result)
    with sstable.Table(out + "-*") as t:
        assert sorted(zip(want_keys, want_values)) == list(t.items())


@cluster_test
def test_rebuild_with_another_count_replaces_the_set(client, tmp_path,
                                                     caplog):
    out = str(tmp_path / "re")
    pairs = [make_entry(i) for i in range(3000)]
    build_shard_set(db.from_sequence(pairs, npartitions=3), out, 8)
    new = [(k, b"new" + v) for k, v in pairs]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="sstable"):
        result = build_shard_set(db.from_sequence(new, npartitions=3), out, 4)
    lines = [r.getMessage() for r in caplog.records
             if r.name == "sstable" and r.levelno >= logging.WARNING]
    assert lines
    assert len(pairs) == sum(n for _, n in result)
    for i in range(8):  # one line per file of the earlier set
        assert 1 == sum(sstable.shard_path(out, i, 8) in line
                        for line in lines), lines
    assert sorted("re-%05d-of-00004" % i for i in range(4)) == \
        sorted(os.listdir(tmp_path))
    with sstable.Table(out + "-*") as t:
        assert len(pairs) == len(t)
        for k, v in new:
            assert v == t[k]
    # A build computed by the caller (compute=False) does the same.
    build_shard_set(db.from_sequence(pairs, npartitions=2), out, 2,
                    compute=False).compute()
    assert ["re-00000-of-00002", "re-00001-of-00002"] == \
        sorted(os.listdir(tmp_path))


@cluster_test
@pytest.mark.parametrize("bloom", [False, True])
def test_bloom_reaches_every_shard(client, tmp_path, bloom):
    # Off by default; bloom=True gives every shard its filter.
    pairs = [make_entry(i) for i in range(2000)]
    out = str(tmp_path / ("b%d" % bloom))
    options = {"bloom": True} if bloom else {}
    result = build_shard_set(db.from_sequence(pairs, npartitions=2), out, 3,
                             **options)
    for path, count in result:
        with sstable.Table(path) as shard:
            size = len(shard.metadata(b"sstable.BLOOM"))
            assert size == (10 + max(8, (count * 10 + 7) // 8) if bloom else 0)
    with sstable.Table(out + "-*") as t:
        for k, v in pairs:
            assert v == t[k]


@cluster_test
@pytest.mark.parametrize("compute", [True, False])
def test_failed_build_removes_every_shard_it_wrote(client, tmp_path,
                                                   compute):
    out = str(tmp_path / "bad")
    pairs = [make_entry(i) for i in range(2000)]
    build_shard_set(db.from_sequence(pairs, npartitions=2), out, 2)
    earlier = sorted(os.listdir(tmp_path))
    broken = pairs + [(b"", b"")]  # one shard fails, the others finish
    with pytest.raises(sstable.SSTableError, match="empty key"):
        built = build_shard_set(db.from_sequence(broken, npartitions=3), out,
                                8, compute=compute)
        if not compute:
            client.compute(built).result()
    # The earlier set of another count stays, whole.
    assert earlier == sorted(os.listdir(tmp_path))
    with sstable.Table(out + "-*") as t:
        assert len(pairs) == len(t)


def snapshot(directory):
    """Name and bytes of every entry of `directory` (hidden ones too)."""
    files = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


@cluster_test
@pytest.mark.parametrize("compute", [True, False])
def test_failed_rebuild_with_the_same_count_keeps_the_earlier_set(
        client, tmp_path, compute):
    out = str(tmp_path / "same")
    pairs = [make_entry(i) for i in range(20000)]
    build_shard_set(db.from_sequence(pairs, npartitions=4), out, 4)
    before = snapshot(tmp_path)
    assert 4 == len(before)
    renewed = [(k, b"new") for k, _ in pairs] + [(b"", b"")]
    with pytest.raises(sstable.SSTableError, match="empty key"):
        built = build_shard_set(db.from_sequence(renewed, npartitions=4),
                                out, 4, compute=compute)
        if not compute:
            client.compute(built).result()
    # Every file as it was, nothing staged or bucketed left behind.
    assert before == snapshot(tmp_path)
    with sstable.Table(out + "-*") as t:
        assert len(pairs) == len(t)
        assert pairs[7][1] == t[pairs[7][0]]


@cluster_test
def test_refusals_before_any_work_leave_nothing(client, tmp_path):
    out = str(tmp_path / "refused")
    frame = dd.from_pandas(pd.DataFrame({"k": [b"a"], "v": [b"1"]}),
                           npartitions=1)
    with pytest.raises(ValueError, match="key= and value="):
        build_shard_set(frame, out, 2)
    bag = db.from_sequence([make_entry(i) for i in range(10)])
    with pytest.raises(ValueError, match="must be 1 to 99999"):
        build_shard_set(bag, out, 100000)
    # A live build of the set holds its lock: a second one fails at once.
    with sstable.SetFinisher(out, 2):
        with pytest.raises(sstable.SSTableError, match="another build of"):
            build_shard_set(bag, out, 2)
    assert [] == os.listdir(tmp_path)
    assert 10 == sum(n for _, n in build_shard_set(bag, out, 2))


@cluster_test
@pytest.mark.parametrize("compute", [True, False])
def test_distributed_publication(client, tmp_path, compute):
    name = str(tmp_path / "pub")
    pairs = [make_entry(i) for i in range(5000)]
    results = []
    for tag in (b"one", b"two"):
        bag = db.from_sequence([(k, tag + v) for k, v in pairs],
                               npartitions=3)
        built = build_shard_set(bag, name, 4, publish=True, compute=compute)
        results.append(built if compute else client.compute(built).result())
    assert 5000 == sum(n for _, n in results[1])
    assert all(".v00002-" in path for path, n in results[1] if n)
    with sstable.Table(name) as t:
        assert 5000 == len(t)
        for k, v in pairs[::97]:
            assert b"two" + v == t[k]
    assert [1, 2] == [v.version for v in sstable.versions(name)]
    # A failing build publishes nothing: the name keeps version 2.
    with pytest.raises(sstable.SSTableError, match="empty key"):
        built = build_shard_set(db.from_sequence(pairs + [(b"", b"")]), name,
                                4, publish=True, compute=compute)
        if not compute:
            client.compute(built).result()
    assert [1, 2] == [v.version for v in sstable.versions(name)]
    assert 1 == sstable.rollback(name)
    with sstable.Table(name) as t:
        assert b"one" + pairs[3][1] == t[pairs[3][0]]


@cluster_test
def test_hex_policy_warns_once_about_other_keys(client, tmp_path, caplog):
    # 300 keys that are not hexadecimal text among 100 that are, in three
    # partitions; the first such key is the first partition's first.
    pairs = ([(b"user%03d" % i, b"v") for i in range(300)] +
             [(b"0x%x" % i, b"v") for i in range(100)])
    for policy in ("DocIDSharding", "DocIDRangeSharding"):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="sstable"):
            result = build_shard_set(
                db.from_sequence(pairs, npartitions=3),
                str(tmp_path / policy), 4, policy=policy)
        assert 400 == sum(n for _, n in result)
        lines = [r.getMessage() for r in caplog.records
                 if "hexadecimal" in r.getMessage()]
        assert ["300 of 400 keys are not hexadecimal text, which %s reads "
                "(first: b'user000'); such keys mostly go to one shard"
                % policy] == lines
    # Hexadecimal keys, or a policy that reads bytes: no warning.
    for policy, keys in (("DocIDSharding", pairs[300:]),
                         ("FingerprintSharding", pairs)):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="sstable"):
            build_shard_set(db.from_sequence(keys, npartitions=2),
                            str(tmp_path / ("no" + policy)), 2,
                            policy=policy)
        assert not [r for r in caplog.records
                    if "hexadecimal" in r.getMessage()]


@cluster_test
def test_rerun_rewrites_and_bad_input_fails(client, tmp_path):
    out = str(tmp_path / "again")
    pairs = [(b"a%d" % i, "text value %d" % i) for i in range(1000)]
    first = build_shard_set(db.from_sequence(pairs, npartitions=3), out, 3)
    assert 1000 == sum(n for _, n in first)
    second = build_shard_set(db.from_sequence(pairs[:10], npartitions=2),
                             out, 3, set_id=42)
    assert 10 == sum(n for _, n in second)
    with sstable.Table(out + "-*") as t:  # only the second build's files
        assert sum(n for _, n in second) == len(t)
        assert b"text value 3" == t[b"a3"]
        assert {b"42"} == {item[1] for item in t.metadata_items()
                           if item[0] == b"SSTableSetID"}
    with pytest.raises(ValueError):
        build_shard_set(db.from_sequence(pairs), out, 3, policy="NoSuch")
    with pytest.raises(Exception):  # an empty key and value
        build_shard_set(db.from_sequence([(b"", b"")]), out + "x", 1)
    assert not os.path.exists(sstable.shard_path(out + "x", 0, 1))


# Run by a child interpreter started with a Dask nanny's allocator setting:
# records every lookup of glibc's mallopt and malloc_trim through ctypes,
# builds the same set three times under the synchronous scheduler and
# prints, as JSON, those lookups, the threads the builds left running and
# each build's page faults.
_CHILD = r"""
import ctypes, json, resource, sys, threading

looked_up = []
_CDLL = ctypes.CDLL


class RecordingCDLL(_CDLL):
    def __getattr__(self, name):
        if name in ("mallopt", "malloc_trim"):
            looked_up.append(name)
        return _CDLL.__getattr__(self, name)

    def __getitem__(self, name):
        if name in ("mallopt", "malloc_trim"):
            looked_up.append(name)
        return _CDLL.__getitem__(self, name)


ctypes.CDLL = RecordingCDLL
import dask, dask.bag as db
from sstable.dask import build_shard_set


def make_entry(i):
    return b"key%013d" % ((i * 2654435761) % 10**13), b"%0100d" % i


out, n = sys.argv[1], int(sys.argv[2])
bag = db.range(n, npartitions=8).map(make_entry)
threads = set(threading.enumerate())
faults = []
with dask.config.set(scheduler="synchronous"):
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        assert n == sum(c for _, c in build_shard_set(bag, out, 4))
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt -
                      before)
print(json.dumps({"looked_up": looked_up, "faults": faults,
                  "threads": [t.name for t in threading.enumerate()
                              if t not in threads]}))
"""

CHILD_ENTRIES = 100000
CHILD_BYTES = CHILD_ENTRIES * (16 + 100)


@pytest.fixture(scope="module")
def nanny_build(tmp_path_factory):
    """What the child interpreter (_CHILD) reports of its builds."""
    out = str(tmp_path_factory.mktemp("nanny") / "set")
    # The child imports the sstable package this process tests.
    package_dir = os.path.dirname(os.path.dirname(sstable.__file__))
    env = dict(os.environ, MALLOC_TRIM_THRESHOLD_="65536",
               PYTHONPATH=os.pathsep.join(
                   [package_dir] + [os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", _CHILD, out,
                            str(CHILD_ENTRIES)], env=env, check=True,
                           stdout=subprocess.PIPE, cwd=os.path.dirname(out))
    return json.loads(child.stdout.decode().splitlines()[-1])


def test_allocator_settings_are_left_alone(nanny_build):
    # The build neither looks glibc's mallopt or malloc_trim up nor leaves
    # a thread behind (it used to change both thresholds while its tasks
    # ran, and restore them from a timer thread).
    assert [] == nanny_build["looked_up"]
    assert [] == nanny_build["threads"]


def test_builds_reuse_their_buffers(nanny_build):
    # With freed memory returned at once, a build after the first reuses
    # the buffers of the one before: far fewer fresh pages than the bytes
    # it moves (each entry is read into a buffer and copied into the
    # builder's memory at least once).
    _, second, third = nanny_build["faults"]
    pages = CHILD_BYTES // 4096
    assert max(second, third) < pages // 4, nanny_build["faults"]


if __name__ == "__main__":
    # As ctest runs it; no cache directory in the source tree.
    sys.exit(pytest.main([__file__, "-p", "no:cacheprovider"] + sys.argv[1:]))
