#!/usr/bin/python3
"""sstable.dask's read side and key-range builds, measured as a Dask user
would:

  - read_shard_set of a 16-shard KeyRangeSharding set on a LocalCluster of
    8 worker processes against one of 1 (one thread each), and dd.read_csv
    of the same entries written as text (16 files "key,value") on the 8
    workers; each read builds every partition's pandas frame on the
    workers and hands back its length (wall time, medians of alternating
    rounds);
  - the shard sizes (entries, max / mean) of build_shard_set with
    policy="KeyRangeSharding" (split points from Dask's partition
    quantiles of every partition) on uniform and on Zipf-skewed keys.

Entries: keys "key" + 13-digit number (uniform: random numbers; Zipf:
ranks 1 to 10^6 drawn with weight rank^-1.1, so that rank 1 holds about an
eighth of the entries and no split point can cut it), values of 32
letters.

    SSTABLE_LIBRARY=build-rel/libsstable.so PYTHONPATH=python \\
        /usr/bin/python3 bench/dask_read_bench.py [--entries 4000000]
        [--shards 16] [--rounds 3] [--workers 8] [--dir /tmp]
        [--balance-entries 1000000]
"""

import argparse
import os
import random
import shutil
import string
import sys
import tempfile
import time
from statistics import median

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "python"))
import sstable  # noqa: E402


ZIPF_RANKS = 10 ** 6
ZIPF_S = 1.1


def make_pairs(n, seed=1, zipf=False):
    """Uniform keys, or keys of Zipf ranks (exponent ZIPF_S over ZIPF_RANKS
    ranks: the first rank holds about an eighth of the entries)."""
    rnd = random.Random(seed)
    letters = string.ascii_letters.encode()
    value = bytes(rnd.choice(letters) for _ in range(64))
    if zipf:
        cum, total = [], 0.0
        for r in range(1, ZIPF_RANKS + 1):
            total += r ** -ZIPF_S
            cum.append(total)
        numbers = rnd.choices(range(1, ZIPF_RANKS + 1), cum_weights=cum, k=n)
    else:
        numbers = [rnd.randrange(10 ** 13) for _ in range(n)]
    return [(b"key%013d" % k, value[i % 32:i % 32 + 32])
            for i, k in enumerate(numbers)]


def write_set(pairs, out, shards):
    b = sstable.ShardedBuilder(out, shards, policy="KeyRangeSharding",
                               memory_limit=256 << 20)
    for k, v in pairs:
        b.add(k, v)
    b.build()
    return b.split_points


def write_csv(pairs, directory, files):
    os.makedirs(directory)
    per = -(-len(pairs) // files)
    for i in range(files):
        with open(os.path.join(directory, "part-%02d.csv" % i), "wb") as f:
            f.write(b"key,value\n")
            f.writelines(b"%s,%s\n" % p for p in pairs[i * per:(i + 1) * per])


def lengths(df):
    return int(df.map_partitions(len).compute().sum())


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=int, default=4000000)
    ap.add_argument("--shards", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--balance-entries", type=int, default=1000000)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()

    import dask
    import dask.bag as db
    import dask.dataframe as dd
    from distributed import Client, LocalCluster
    from sstable.dask import build_shard_set, read_shard_set

    work = tempfile.mkdtemp(prefix="dask_read_bench.", dir=args.dir)
    try:
        pairs = make_pairs(args.entries)
        out = os.path.join(work, "set")
        write_set(pairs, out, args.shards)
        write_csv(pairs, os.path.join(work, "csv"), args.shards)
        del pairs
        csv = os.path.join(work, "csv", "*.csv")
        clusters = {}
        for n in (1, args.workers):
            cluster = LocalCluster(n_workers=n, threads_per_worker=1,
                                   processes=True, host="127.0.0.1",
                                   dashboard_address=None)
            clusters[n] = (cluster, Client(cluster, set_as_default=False))
        times = {"sst1": [], "sstN": [], "csvN": []}

        def run(n, fn):
            client = clusters[n][1]
            with client.as_current(), dask.config.set(scheduler=client.get):
                return timed(fn)

        read_sst = lambda: lengths(read_shard_set(out + "-*"))  # noqa: E731
        read_csv = lambda: lengths(dd.read_csv(  # noqa: E731
            csv, dtype={"key": object, "value": object}, blocksize=None))
        for n, fn in ((1, read_sst), (args.workers, read_sst),
                      (args.workers, read_csv)):
            run(n, fn)  # warm-up: page cache, worker imports
        for _ in range(args.rounds):
            for name, n, fn in (("sst1", 1, read_sst),
                                ("sstN", args.workers, read_sst),
                                ("csvN", args.workers, read_csv)):
                t, count = run(n, fn)
                assert count == args.entries, (name, count)
                times[name].append(t)
        m = {k: median(v) for k, v in times.items()}
        print("read of %d entries in %d partitions (s, median of %d)"
              % (args.entries, args.shards, args.rounds))
        print("| read | workers | s | vs read_shard_set, %d workers |"
              % args.workers)
        print("|---|---|---|---|")
        print("| read_shard_set | 1 | %.2f | %.2f |" % (m["sst1"],
                                                        m["sst1"] / m["sstN"]))
        print("| read_shard_set | %d | %.2f | 1.00 |" % (args.workers,
                                                         m["sstN"]))
        print("| dd.read_csv | %d | %.2f | %.2f |" % (
            args.workers, m["csvN"], m["csvN"] / m["sstN"]))

        client = clusters[args.workers][1]
        print("\nshard sizes of build_shard_set(policy=\"KeyRangeSharding\"),"
              " %d entries, %d shards, %d partitions"
              % (args.balance_entries, args.shards, 32))
        print("| keys | max / mean | min / mean | largest key's run / mean |")
        print("|---|---|---|---|")
        for zipf in (False, True):
            pairs = make_pairs(args.balance_entries, 2, zipf)
            runs = {}
            for k, _ in pairs:
                runs[k] = runs.get(k, 0) + 1
            bag = db.from_sequence(pairs, npartitions=32)
            with client.as_current(), dask.config.set(scheduler=client.get):
                result = build_shard_set(bag, os.path.join(
                    work, "z" if zipf else "u"), args.shards,
                    policy="KeyRangeSharding")
            counts = [c for _, c in result]
            mean = sum(counts) / len(counts)
            print("| %s | %.2f | %.2f | %.2f |" % (
                "Zipf" if zipf else "uniform", max(counts) / mean,
                min(counts) / mean, max(runs.values()) / mean))
        for cluster, client in clusters.values():
            client.close()
            cluster.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
