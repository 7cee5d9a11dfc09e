"""The per-lookup warning of a view without set ids, from Python: absent-key
lookups (Table.get) in a view of a base table and 30 small tables, none
with a set id and all with Bloom filters, as bench/warning_bench.cc makes
them, under three log settings, alternating round by round:
  - "default": the binding's default, the warning routed to the logger
    "sstable" (which has only its NullHandler);
  - "logger at ERROR": logging.getLogger("sstable").setLevel(logging.ERROR);
  - "set_log_level(ERROR)": sstable.set_log_level(logging.ERROR), where the
    binding has it.
Each figure is the median of the rounds in CPU time of the process, ns per
lookup.

Usage: SSTABLE_LIBRARY=build-rel/libsstable.so PYTHONPATH=python \\
    python3 bench/warning_bench.py [--entries N] [--rounds R] [--dir D]
"""

import argparse
import logging
import os
import random
import statistics
import time

import sstable

SMALL_TABLES = 30
LOOKUPS = 50000


def key(i):
    return b"%016d" % i


def build(path, first, count):
    rng = random.Random(301 + first)
    with sstable.Builder(path, block_size=65536, bloom=True,
                         sorted_input=True) as b:
        for i in range(first, first + count):
            b.add(key(2 * i), bytes(rng.getrandbits(8) for _ in range(100)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    args = parser.parse_args()
    n, small = args.entries, args.entries // 100
    paths = []
    for t in range(SMALL_TABLES + 1):
        paths.append(os.path.join(args.dir, "warning_bench_py_%d.sst" % t))
        build(paths[-1], 0 if t == 0 else n + (t - 1) * small,
              n if t == 0 else small)
    rng = random.Random(7)
    span = n + SMALL_TABLES * small
    keys = [key(2 * rng.randrange(span) + 1) for _ in range(LOOKUPS)]
    logger = logging.getLogger("sstable")
    has_level = hasattr(sstable, "set_log_level")

    def default():
        logger.setLevel(logging.NOTSET)
        if has_level:
            sstable.set_log_level(logging.WARNING)

    def logger_at_error():
        default()
        logger.setLevel(logging.ERROR)

    def library_at_error():
        default()
        sstable.set_log_level(logging.ERROR)

    variants = [("default", default), ("logger at ERROR", logger_at_error)]
    if has_level:
        variants.append(("set_log_level(ERROR)", library_at_error))
    times = {name: [] for name, _ in variants}
    with sstable.Table(paths) as t:
        get = t.get
        for name, set_up in variants:  # warm every cache
            set_up()
            assert all(get(k) is None for k in keys)
        for _ in range(args.rounds):
            for name, set_up in variants:
                set_up()
                start = time.process_time()
                for k in keys:
                    get(k)
                times[name].append((time.process_time() - start) * 1e9 /
                                   len(keys))
    default()
    for p in paths:
        os.unlink(p)
    print("%d + %d x %d entries, %d absent keys, ns per lookup" %
          (n, SMALL_TABLES, small, LOOKUPS))
    print(" | ".join("%s %.0f" % (name, statistics.median(times[name]))
                     for name, _ in variants))


if __name__ == "__main__":
    main()
