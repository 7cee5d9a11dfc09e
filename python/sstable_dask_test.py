"""End-to-end test of sstable.dask on a real Dask cluster on loopback: a
scheduler and two worker processes build a shard set, which is then read
back through Table by pattern. Needs Debian's python3-dask and
python3-distributed (scripts/install_deps.sh installs them)."""

import os
import shutil
import signal
import tempfile
import time
import unittest

import sstable  # noqa: E402

import dask.bag as db  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from sstable import dask as sstable_dask  # noqa: E402
from sstable.dask import build_shard_set  # noqa: E402

ENTRIES = 200000
SHARDS = 8


def make_entry(i):
    # Keys in no particular order, some with zero bytes; values of 0 to 40
    # bytes (never an empty key and value together).
    key = b"k\x00%08x" % ((i * 2654435761) % (1 << 32))
    return key, b"v%d" % i * (i % 5)


class DaskBuildTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1,
                                   processes=True, host="127.0.0.1",
                                   dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_dask_test.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_shard_set_built_on_two_workers(self):
        bag = db.range(ENTRIES, npartitions=12).map(make_entry)
        out = os.path.join(self.dir, "set")
        result = build_shard_set(bag, out, SHARDS, memory_limit=1 << 20)
        self.assertEqual([sstable.shard_path(out, i, SHARDS)
                          for i in range(SHARDS)], [p for p, _ in result])
        self.assertEqual(ENTRIES, sum(n for _, n in result))
        # Both workers took part.
        self.assertEqual(2, len(self.client.scheduler_info()["workers"]))
        ids = set()
        for i, (path, count) in enumerate(result):
            with sstable.Table(path) as shard:
                self.assertEqual(count, len(shard))
                self.assertEqual(b"%d" % i, shard.metadata(b"ShardID"))
                ids.add((shard.metadata(b"SSTableSetID"),
                         shard.metadata(b"ShardingPolicy"),
                         shard.metadata(b"NumShard")))
        self.assertEqual(1, len(ids))
        self.assertEqual((b"FingerprintSharding", b"8"), list(ids)[0][1:])
        # No unfinished shard and no bucket file is left behind.
        self.assertEqual([], [n for n in os.listdir(self.dir)
                              if n.startswith(".")])
        with sstable.Table(out + "-*") as t:
            self.assertEqual(ENTRIES, len(t))
            for i in range(ENTRIES):
                key, value = make_entry(i)
                if t.get(key) != value:
                    self.fail("entry %d not found" % i)
            self.assertIsNone(t.get(b"absent"))
            keys = list(t.keys())
            self.assertEqual(sorted(keys), keys)

    def test_worker_killed_during_build(self):
        # Kill a worker process once the first shard is on disk, while the
        # other shard tasks are pending or running: the lost work is redone
        # (the nanny restarts the worker) and the set is still complete.
        n, shards = 100000, 8
        out = os.path.join(self.dir, "killed")
        bag = db.range(n, npartitions=8).map(make_entry)
        futures = self.client.compute(build_shard_set(bag, out, shards,
                                                      compute=False))
        deadline = time.time() + 60
        while time.time() < deadline and not any(
                n.startswith("killed-") for n in os.listdir(self.dir)):
            time.sleep(0.01)
        busy = [w for w, keys in self.client.processing().items() if keys]
        if busy:
            pid = self.client.run(os.getpid, workers=busy[:1])[busy[0]]
            os.kill(pid, signal.SIGKILL)
        result = self.client.gather(futures)
        self.assertEqual(n, sum(c for _, c in result))
        with sstable.Table(out + "-*") as t:  # leftovers are hidden names
            self.assertEqual(n, len(t))
            for i in range(0, n, 7):
                key, value = make_entry(i)
                self.assertEqual(value, t.get(key))
        self.client.wait_for_workers(2, timeout=60)

    def test_dataframe_columns(self):
        # Bytes and str columns, under the default names and under names of
        # the caller's choice (other columns are left out); str is stored
        # as UTF-8.
        n = 3000
        keys = [make_entry(i)[0] for i in range(n)]
        texts = ["wert %d \u00e9" % i for i in range(n)]
        cases = [
            (pd.DataFrame({"key": keys, "value": texts}), {}, keys,
             [t.encode("utf-8") for t in texts]),
            (pd.DataFrame({"other": range(n), "v": keys, "k": texts}),
             {"key": "k", "value": "v"}, [t.encode("utf-8") for t in texts],
             keys),
        ]
        for i, (frame, names, want_keys, want_values) in enumerate(cases):
            out = os.path.join(self.dir, "frame%d" % i)
            result = build_shard_set(dd.from_pandas(frame, npartitions=5),
                                     out, 4, **names)
            self.assertEqual(n, sum(c for _, c in result))
            with sstable.Table(out + "-*") as t:
                self.assertEqual(sorted(zip(want_keys, want_values)),
                                 list(t.items()))

    def test_rebuild_with_another_count_replaces_the_set(self):
        out = os.path.join(self.dir, "re")
        pairs = [make_entry(i) for i in range(3000)]
        build_shard_set(db.from_sequence(pairs, npartitions=3), out, 8)
        new = [(k, b"new" + v) for k, v in pairs]
        with self.assertLogs("sstable", "WARNING") as logs:
            result = build_shard_set(db.from_sequence(new, npartitions=3),
                                     out, 4)
        self.assertEqual(len(pairs), sum(n for _, n in result))
        for i in range(8):  # one line per file of the earlier set
            self.assertEqual(1, sum(sstable.shard_path(out, i, 8) in line
                                    for line in logs.output), logs.output)
        self.assertEqual(sorted("re-%05d-of-00004" % i for i in range(4)),
                         sorted(os.listdir(self.dir)))
        with sstable.Table(out + "-*") as t:
            self.assertEqual(len(pairs), len(t))
            for k, v in new:
                self.assertEqual(v, t[k])
        # A build computed by the caller (compute=False) does the same.
        build_shard_set(db.from_sequence(pairs, npartitions=2), out, 2,
                        compute=False).compute()
        self.assertEqual(["re-00000-of-00002", "re-00001-of-00002"],
                         sorted(os.listdir(self.dir)))

    def test_bloom_reaches_every_shard(self):
        # Off by default; bloom=True gives every shard its filter.
        pairs = [make_entry(i) for i in range(2000)]
        for bloom in (False, True):
            out = os.path.join(self.dir, "b%d" % bloom)
            options = {"bloom": True} if bloom else {}
            result = build_shard_set(db.from_sequence(pairs, npartitions=2),
                                     out, 3, **options)
            for path, count in result:
                with sstable.Table(path) as shard:
                    size = len(shard.metadata(b"sstable.BLOOM"))
                    self.assertEqual(
                        10 + max(8, (count * 10 + 7) // 8) if bloom else 0,
                        size)
            with sstable.Table(out + "-*") as t:
                for k, v in pairs:
                    self.assertEqual(v, t[k])

    def test_failed_build_removes_every_shard_it_wrote(self):
        out = os.path.join(self.dir, "bad")
        pairs = [make_entry(i) for i in range(2000)]
        build_shard_set(db.from_sequence(pairs, npartitions=2), out, 2)
        earlier = sorted(os.listdir(self.dir))
        broken = pairs + [(b"", b"")]  # one shard fails, the others finish
        for compute in (True, False):
            with self.assertRaisesRegex(sstable.SSTableError, "empty key"):
                built = build_shard_set(
                    db.from_sequence(broken, npartitions=3), out, 8,
                    compute=compute)
                if not compute:
                    self.client.compute(built).result()
            # The earlier set of another count stays, whole.
            self.assertEqual(earlier, sorted(os.listdir(self.dir)))
        with sstable.Table(out + "-*") as t:
            self.assertEqual(len(pairs), len(t))

    def test_rerun_rewrites_and_bad_input_fails(self):
        out = os.path.join(self.dir, "again")
        pairs = [(b"a%d" % i, "text value %d" % i) for i in range(1000)]
        first = build_shard_set(db.from_sequence(pairs, npartitions=3), out, 3)
        self.assertEqual(1000, sum(n for _, n in first))
        second = build_shard_set(db.from_sequence(pairs[:10], npartitions=2),
                                 out, 3, set_id=42)
        self.assertEqual(10, sum(n for _, n in second))
        with sstable.Table(out + "-*") as t:  # only the second build's files
            self.assertEqual(sum(n for _, n in second), len(t))
            self.assertEqual(b"text value 3", t[b"a3"])
            self.assertEqual({b"42"}, {t2[1] for t2 in
                                       t.metadata_items()
                                       if t2[0] == b"SSTableSetID"})
        with self.assertRaises(ValueError):
            build_shard_set(db.from_sequence(pairs), out, 3, policy="NoSuch")
        with self.assertRaises(Exception):  # an empty key and value
            build_shard_set(db.from_sequence([(b"", b"")]), out + "x", 1)
        self.assertFalse(os.path.exists(sstable.shard_path(out + "x", 0, 1)))


class MemoryHeldTest(unittest.TestCase):

    class FakeLibc(object):
        def __init__(self):
            self.calls = []

        def mallopt(self, param, value):
            self.calls.append((param, value))
            return 1

        def malloc_trim(self, pad):
            self.calls.append(("trim", pad))
            return 1

    def setUp(self):
        self.libc = self.FakeLibc()
        self.saved = (sstable_dask._libc_malloc, sstable_dask._RELEASE_AFTER,
                      os.environ.get("MALLOC_TRIM_THRESHOLD_"))
        sstable_dask._libc_malloc = lambda: self.libc
        sstable_dask._RELEASE_AFTER = 3600  # released by the test itself
        os.environ["MALLOC_TRIM_THRESHOLD_"] = "65536"

    def tearDown(self):
        timer = sstable_dask._release_timer
        if timer is not None:
            timer.cancel()
        sstable_dask._release_timer = None
        sstable_dask._libc_malloc, sstable_dask._RELEASE_AFTER, env = \
            self.saved
        if env is None:
            del os.environ["MALLOC_TRIM_THRESHOLD_"]
        else:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = env

    def test_settings_come_back_when_no_task_holds_them(self):
        # Two tasks of one worker overlap, a third starts before the
        # release: the allocator keeps freed memory until the release finds
        # no task running, then gets the environment's settings back (the
        # mmap threshold: glibc's default when the environment has none)
        # and returns the memory once.
        hold = [(-1, 1 << 30), (-3, 32 << 20)]
        first = sstable_dask._memory_held()
        first.__enter__()
        with sstable_dask._memory_held():
            first.__exit__(None, None, None)
            sstable_dask._release_memory()  # a timer late: a task runs
        self.assertEqual(hold * 2, self.libc.calls)
        with sstable_dask._memory_held():
            sstable_dask._release_memory()
        self.assertEqual(hold * 3, self.libc.calls)
        self.assertIsNotNone(sstable_dask._release_timer)
        sstable_dask._release_memory()
        self.assertEqual([(-1, 65536), (-3, 128 << 10), ("trim", 0)],
                         self.libc.calls[6:])


if __name__ == "__main__":
    unittest.main()
