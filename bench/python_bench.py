#!/usr/bin/python3
"""The Python binding beside plyvel (LevelDB's Python binding) on the same
entries, measured as a Python user would: building from shuffled input,
a full scan, random point lookups of present and absent keys, and lookups
of one key whose block stays cached (the cost of the call); then a
shard set of 2,000,000 entries built by sstable.dask on a local cluster
with two worker processes against one.

Entries are those of the C++ benchmarks (bench_data.h): keys "key" and a
13-digit number, 100-byte values of 50 random bytes and 50 pattern bytes.
sstable builds with Builder(path, codec="snappy") (4096-byte blocks, as
LevelDB's default); plyvel writes one write batch and compacts the whole
range, so both end with one sorted, snappy-compressed file set on disk.

    SSTABLE_LIBRARY=build/libsstable.so PYTHONPATH=python \\
        /usr/bin/python3 bench/python_bench.py [--entries 300000,1000000]
        [--lookups 200000] [--rounds 5] [--block-cache BLOCKS] [--mmap]
        [--shared-cache BYTES]
        [--dask-entries 2000000] [--dask-partitions 16] [--dask-rounds 5]
        [--dir /tmp] [--no-dask] [--no-tables] [--sstable-only]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time
from statistics import median

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "python"))
import sstable  # noqa: E402

PATTERN = (b"pattern-" * 7)[:50]


def make_entries(n, seed=1):
    rnd = random.Random(seed)
    return [(b"key%013d" % i, rnd.randbytes(50) + PATTERN) for i in range(n)]


def best_of(rounds, fns):
    """Smallest CPU time of this process over `rounds` runs of each of fns
    (a list of functions, run in turn in every round, so that a burst of
    other load on a shared machine meets both libraries; each returns a
    check value that must be the same every time). CPU time, so that
    waiting for a core does not count; both libraries run in this one
    thread."""
    best = [None] * len(fns)
    check = [None] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.process_time()
            result = fn()
            elapsed = time.process_time() - start
            if check[i] is not None and result != check[i]:
                raise AssertionError("results differ between rounds")
            check[i] = result
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
    return best


def cached_gets(get, present):
    """Looks up the first present key as often as there are present keys:
    its block stays cached, so this is the cost of the call itself."""
    one = present[0]
    return sum(1 for _ in present if get(one))


def sstable_build(path, shuffled):
    def build():
        with sstable.Builder(path, codec="snappy") as b:
            for k, v in shuffled:
                b.add(k, v)
        return os.path.getsize(path)
    return build


def plyvel_build(path, shuffled):
    import plyvel

    def build():
        shutil.rmtree(path, ignore_errors=True)
        db = plyvel.DB(path, create_if_missing=True)
        with db.write_batch() as wb:
            for k, v in shuffled:
                wb.put(k, v)
        db.compact_range()
        db.close()
        return len(shuffled)
    return build


def reads(get, iterate, present, absent):
    """The read operations of one library, by row name."""
    return {
        "scan": lambda: sum(1 for _ in iterate()),
        "get": lambda: sum(1 for k in present if get(k)),
        "absent": lambda: sum(1 for k in absent if get(k) is None),
        "cached": lambda: cached_gets(get, present),
    }


def bench_both(shuffled, present, absent, work, rounds, mmap, alone):
    """CPU seconds of each operation, [sstable, plyvel], by row name; the
    two libraries alternate round by round (`alone`: sstable only, the
    plyvel time None)."""
    ours, theirs = os.path.join(work, "t.sst"), os.path.join(work, "ldb")
    builds = [sstable_build(ours, shuffled)]
    if not alone:
        builds.append(plyvel_build(theirs, shuffled))
    out = {"build": best_of(rounds, builds)}
    db = None
    if not alone:
        import plyvel
        db = plyvel.DB(theirs)
    with sstable.Table(ours, mmap=mmap) as t:
        s = reads(t.get, lambda: t, present, absent)
        p = None if alone else reads(db.get, lambda: db, present, absent)
        for what in s:
            out[what] = best_of(rounds, [s[what]] + ([] if alone else [p[what]]))
    if db is not None:
        db.close()
    for what in out:
        out[what] += [None] * (2 - len(out[what]))
    return out


def table_rows(n, lookups, rounds, work, mmap, alone):
    entries = make_entries(n)
    shuffled = list(entries)
    random.Random(2).shuffle(shuffled)
    rnd = random.Random(3)
    present = [entries[rnd.randrange(n)][0] for _ in range(lookups)]
    absent = [b"key%013dx" % rnd.randrange(n) for _ in range(lookups)]
    del entries
    times = bench_both(shuffled, present, absent, work, rounds, mmap, alone)
    per = {"build": n, "scan": n, "get": lookups, "absent": lookups,
           "cached": lookups}
    for what in ("build", "scan", "get", "absent", "cached"):
        ns_s = times[what][0] / per[what] * 1e9
        theirs = ("%8s | %6s" % ("-", "-") if times[what][1] is None else
                  "%8.0f | %5.2fx" % (times[what][1] / per[what] * 1e9,
                                      times[what][0] / times[what][1]))
        print("| %9d | %-22s | %8.0f | %s |" % (
            n, {"build": "build (shuffled input)", "scan": "full scan",
                "get": "get, present key", "absent": "get, absent key",
                "cached": "get, one cached key"}[what], ns_s, theirs))
        sys.stdout.flush()


def dask_entry(i):
    # Cheap to make, so that the build dominates: 48 bytes from i, then 2
    # and the pattern (100 bytes in all).
    noise = ((i * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")
    return b"key%013d" % i, noise * 6 + b"--" + PATTERN


def burn(_):
    """A CPU-bound task of pure Python: the control of how much two worker
    processes can gain on this machine at the time of the measurement."""
    total = 0
    for j in range(3000000):
        total += j
    return total


def worker_cpu():
    """CPU seconds this process has used (run on each worker)."""
    t = os.times()
    return t.user + t.system


def bench_dask(n, shards, work, rounds, partitions):
    """Builds on a cluster of one worker and one of two, both up at once,
    in alternation for `rounds` rounds (so that a burst of other load on
    the shared machine hits both), and prints the median build of each
    (and the fastest); a control of CPU-bound tasks runs after every
    build."""
    import dask.bag as db
    from distributed import Client, LocalCluster
    clusters = [LocalCluster(n_workers=w, threads_per_worker=1,
                             processes=True, host="127.0.0.1",
                             dashboard_address=":0") for w in (1, 2)]
    clients = [Client(c, set_as_default=False) for c in clusters]
    try:
        load = os.getloadavg()[0]
        bag = db.range(n, npartitions=partitions).map(dask_entry)
        runs = {1: [], 2: []}
        for r in range(rounds):
            if r:
                time.sleep(1.5)  # the workers settle between rounds
            for workers, client in zip((1, 2), clients):
                out = os.path.join(work, "dask%d" % workers, "set")
                os.makedirs(os.path.dirname(out), exist_ok=True)
                runs[workers].append(dask_round(client, bag, out, shards, n))
    finally:
        for c in clients + clusters:
            c.close()
    label = "%d entries, %d shards%s" % (
        n, shards, "" if partitions == 16 else ", %d partitions" % partitions)
    for what, i in (("build, median", 0), ("control, median", 2),
                    ("build: CPU time of the workers, median", 1)):
        t1, t2 = median(r[i] for r in runs[1]), median(r[i] for r in runs[2])
        print("| %s%s | %.2f s | %.2f s | %s |"
              % (what, "" if i else " (%s)" % label, t1, t2,
                 "" if i == 1 else "%.2fx" % (t1 / t2)))
    (t1, _, _), (t2, _, _) = min(runs[1]), min(runs[2])
    print("| build, fastest | %.2f s | %.2f s | %.2fx |" % (t1, t2, t1 / t2))
    print("| load average (1 min) before, after | %.2f | %.2f | |"
          % (load, os.getloadavg()[0]))


def dask_round(client, bag, out, shards, n):
    """One build of `bag` on the cluster of `client`, then the control:
    (build wall time, the workers' CPU time in it, control wall time)."""
    import dask
    from sstable.dask import build_shard_set
    with dask.config.set(scheduler=client):
        before = client.run(worker_cpu)
        start = time.perf_counter()
        result = build_shard_set(bag, out, shards)
        elapsed = time.perf_counter() - start
        after = client.run(worker_cpu)
        assert sum(c for _, c in result) == n
        control = timed(lambda: client.gather(
            client.map(burn, range(16), pure=False)))
    return elapsed, sum(after[w] - before[w] for w in after), control


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", default="300000,1000000")
    parser.add_argument("--lookups", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dask-entries", type=int, default=2000000)
    parser.add_argument("--dask-shards", type=int, default=8)
    parser.add_argument("--dask-partitions", type=int, default=16)
    parser.add_argument("--dask-rounds", type=int, default=5,
                        help="builds (and control runs) on each cluster, "
                        "in alternation; the median build counts")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--no-tables", action="store_true")
    parser.add_argument("--sstable-only", action="store_true",
                        help="time sstable alone (to compare two builds of "
                        "the library, SSTABLE_LIBRARY naming each in turn)")
    parser.add_argument("--block-cache", type=int, default=0,
                        help="blocks each sstable table caches (0: the "
                        "library's default of 128)")
    parser.add_argument("--mmap", action="store_true",
                        help="open sstable tables with Table(path, mmap=True), "
                        "mapped as LevelDB maps its table files")
    parser.add_argument("--shared-cache", type=int, default=None,
                        help="bytes of the block cache all sstable tables "
                        "share (default: the binding's, "
                        "sstable.SHARED_CACHE_BYTES; 0: a cache per table)")
    args = parser.parse_args()
    if args.shared_cache is not None:
        sstable.set_flag("on_disk_sstable_shared_cache_bytes",
                         args.shared_cache)
    if args.block_cache:
        sstable.set_flag("on_disk_sstable_block_cache", args.block_cache)
    work = tempfile.mkdtemp(prefix="python_bench.", dir=args.dir)
    try:
        if not args.no_tables:
            print("| entries | operation | sstable ns | plyvel ns | ratio |")
            print("|---|---|---|---|---|")
            for n in [int(x) for x in args.entries.split(",")]:
                table_rows(n, args.lookups, args.rounds, work, args.mmap,
                           args.sstable_only)
        if not args.no_dask:
            print("| Dask | 1 worker | 2 workers | speed-up |")
            print("|---|---|---|---|")
            bench_dask(args.dask_entries, args.dask_shards, work,
                       args.dask_rounds, args.dask_partitions)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
