"""Builds a table and a shard set from Python, then reads both.

    python3 examples/python_example.py DIR
"""
import os
import sys

import sstable


def main(directory):
    path = os.path.join(directory, "py.sst")
    with sstable.Builder(path, codec="snappy") as b:  # entries in any order
        b.add(b"banana", b"yellow")
        b.add(b"apple", b"r\x00ed")
    with sstable.Table(path) as t:
        print(t.get(b"apple"), len(t), list(t.keys()))

    base = os.path.join(directory, "pyset")
    with sstable.ShardedBuilder(base, 4) as b:
        for i in range(1000):
            b.add(b"user%d" % i, b"value%d" % i)
    with sstable.Table(base + "-*") as t:  # one merged view of the 4 shards
        print(t[b"user42"], len(t))
        # user10 and user100 ... user109, in key order
        print([k for k, _ in t.items(start=b"user10", stop=b"user11")])


if __name__ == "__main__":
    main(sys.argv[1])
