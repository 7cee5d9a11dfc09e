"""Reading tables and shard sets as Dask collections (sstable.dask).

    from sstable.dask import read_shard_set, lookup_many
    df = read_shard_set("/shared/out/set-*")      # one partition per shard
    df.loc[b"k100":b"k200"].compute()             # reads only those shards
    lookup_many("/shared/out/set-*", [b"k1", b"k7"])

A key-range set (policy "KeyRangeSharding") holds disjoint, ordered key
ranges, so its dataframe has known divisions (the first key of every
shard, and the last key of the last one) and Dask reads only the
partitions a .loc range meets; a set of any other policy has unknown
divisions. A single table is read in several partitions cut at
data-block boundaries (Table.cut_keys), with known divisions too. Each
partition is read by one task, which opens its file on the worker: the
files must be on storage that every worker sees.
"""

import gc
import os

from sstable._builders import shards_of

_KEY_RANGE = "KeyRangeSharding"
DEFAULT_PARTITION_BYTES = 64 << 20


class _Part(object):
    """One partition: the keys k with start <= k < stop (stop None: no
    bound) of the table at `path`."""

    def __init__(self, path, start, stop):
        self.path, self.start, self.stop = path, start, stop


def _table(path):
    from sstable import Table
    return Table(path)


def _read_pairs(part):
    """The (key, value) pairs of one partition, in key order."""
    with _table(part.path) as t:
        return list(t.items(part.start, part.stop))


def _read_frame(part):
    """One partition as a pandas frame: columns key and value (bytes),
    indexed by the key. The cyclic garbage collector is held off meanwhile:
    the read makes many small objects and no cycles."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return _frame_of(part)
    finally:
        if was_enabled:
            gc.enable()


def _frame_of(part):
    # Two walks, one of keys and one of values, hand out lists of bytes
    # with no pair to unpack (the unpacking costs as much as the read); the
    # frame takes object arrays without a copy.
    import numpy as np
    import pandas as pd
    with _table(part.path) as t:
        keys = np.array(list(t.keys(part.start, part.stop)), dtype=object)
        values = np.array(list(t.values(part.start, part.stop)),
                          dtype=object)
    return pd.DataFrame({"key": keys, "value": values},
                        index=pd.Index(keys, dtype=object, copy=False),
                        columns=["key", "value"], copy=False)


def _meta():
    import pandas as pd
    return pd.DataFrame({"key": pd.Series([], dtype=object),
                         "value": pd.Series([], dtype=object)},
                        index=pd.Index([], dtype=object))


def _first_key(path, start, stop, reverse=False):
    """The first key of [start, stop) of the table at `path` (the last
    one with `reverse`), or None when the range is empty there."""
    with _table(path) as t:
        for key in t.keys(start, stop, reverse=reverse):
            return key
    return None


def _published_files(name):
    """The shard files of the published set `name` (a list of str), or
    None when `name` is not a published set."""
    import ctypes
    import os as _os

    from sstable import _native
    lib = _native.library()
    names, length, err = (ctypes.c_void_p(), ctypes.c_size_t(),
                          ctypes.c_void_p())
    count = lib.sst_published_set_files(
        _os.fsencode(name), ctypes.byref(names), ctypes.byref(length),
        ctypes.byref(err))
    if count < 0:
        _native.take_error(err)
        return None
    if not names.value:
        return []
    try:
        joined = ctypes.string_at(names.value, length.value)
    finally:
        lib.sst_free(names.value)
    return [_os.fsdecode(p) for p in joined.split(b"\0")[:count]]


def _shards(name, tables):
    """The files of the table, view or published set `name` (open as
    `tables`) with what routing needs: (the policy name or None, the shard
    count, [(shard id, path)] in shard order); (None, 0, paths) for tables
    that are not one set."""
    paths = None
    if isinstance(name, (str, bytes, os.PathLike)) and os.path.isfile(name):
        paths = _published_files(name)
    if paths is None:
        paths = tables.paths
    policy = tables.metadata(b"ShardingPolicy") or None
    info = []
    for path in paths:
        with _table(path) as t:
            set_id = t.metadata(b"SSTableSetID")
            shard = t.metadata(b"ShardID")
            count = t.metadata(b"NumShard")
        info.append((set_id, shard, count, path))
    ids = {i[0] for i in info}
    if policy is None or len(ids) != 1 or b"" in ids or None in ids:
        return None, 0, [(None, p) for p in paths]
    shards = sorted((int(i[1]), i[3]) for i in info)
    return policy.decode(), int(info[0][2]), shards


def _parts(name_or_pattern, start, stop, partition_bytes):
    """The partitions to read and whether their key ranges are disjoint
    and ordered (so that their first keys are divisions)."""
    with _table(name_or_pattern) as tables:
        policy, _, shards = _shards(name_or_pattern, tables)
    paths = [p for _, p in shards]
    if len(paths) == 1:
        with _table(paths[0]) as t:
            size = os.path.getsize(paths[0])
            cuts = t.cut_keys(max(1, -(-size // max(1, partition_bytes))))
        cuts = [c for c in cuts if c > start and (stop is None or c < stop)]
        bounds = [start] + cuts + [stop]
        return [_Part(paths[0], bounds[i], bounds[i + 1])
                for i in range(len(bounds) - 1)], True
    return [_Part(p, start, stop) for p in paths], policy == _KEY_RANGE


def _divisions(parts):
    """The tight divisions of disjoint, ordered partitions, dropping those
    that hold no key of their range: (parts, divisions)."""
    kept, firsts = [], []
    for part in parts:
        first = _first_key(part.path, part.start, part.stop)
        if first is not None:
            kept.append(part)
            firsts.append(first)
    if not kept:
        return kept, None
    last = _first_key(kept[-1].path, kept[-1].start, kept[-1].stop,
                      reverse=True)
    return kept, tuple(firsts) + (last,)


def read_shard_set(name_or_pattern, start=None, stop=None,
                   partition_bytes=DEFAULT_PARTITION_BYTES):
    """A dask.dataframe of the entries with start <= key < stop (bytes;
    None: no bound) of a table, a shard set or any table list the library
    opens (name_or_pattern as Table takes it), with columns key and value
    (bytes) indexed by the key, built with dd.from_map.

    One partition per table of a set; a single table in one partition per
    about `partition_bytes` of its file, cut at data-block boundaries. A
    key-range set (and a single table) has known divisions, so that
    df.loc[a:b] reads only the partitions that meet [a, b]; its partitions
    that hold no key of the range are left out. A set of another policy
    has unknown divisions (a key may be in any partition's order)."""
    import dask.dataframe as dd

    start = b"" if start is None else bytes(start)
    stop = None if stop is None else bytes(stop)
    parts, ordered = _parts(name_or_pattern, start, stop, partition_bytes)
    divisions = None
    if ordered:
        parts, divisions = _divisions(parts)
        if not parts:  # nothing in range: one empty partition
            return dd.from_pandas(_meta(), npartitions=1)
    return dd.from_map(_read_frame, parts, meta=_meta(), divisions=divisions,
                       label="read-shard-set", enforce_metadata=False)


def read_shard_set_bag(name_or_pattern, start=None, stop=None,
                       partition_bytes=DEFAULT_PARTITION_BYTES):
    """read_shard_set's partitions as a dask.bag of (key, value) pairs of
    bytes, each partition in key order (the partitions in the order of
    their key ranges for a key-range set or a single table)."""
    import dask.bag as db
    from dask import delayed

    start = b"" if start is None else bytes(start)
    stop = None if stop is None else bytes(stop)
    parts, _ = _parts(name_or_pattern, start, stop, partition_bytes)
    return db.from_delayed([delayed(_read_pairs, pure=True)(p)
                            for p in parts])


def _lookup_sorted(path, keys):
    """The values (bytes or None) of `keys` (sorted) in the table at
    `path`, asked in key order."""
    with _table(path) as t:
        return [t.get(k) for k in keys]


def _gather(keys, groups, *answers):
    """The values in the order of `keys`, from each group's answers."""
    found = {}
    for group, values in zip(groups, answers):
        found.update(zip(group, values))
    return [found.get(k) for k in keys]


def lookup_many(name_or_pattern, keys, compute=True):
    """The values (bytes, None when absent) of `keys` (bytes-likes) in the
    table or set at name_or_pattern, in the order of `keys`, looked up on
    the workers: the keys are routed to their shards with the set's own
    policy, and each shard's keys, sorted, are looked up by one task that
    opens that shard. Tables that are not one set answer as one view in
    one task. With compute=False, returns the Dask delayed list."""
    import dask
    from dask import delayed

    keys = [bytes(k) for k in keys]
    with _table(name_or_pattern) as tables:
        policy, count, shards = _shards(name_or_pattern, tables)
        points = tables.split_points if policy == _KEY_RANGE else None
    if policy is None:
        groups = [sorted(set(keys))]
        paths = [name_or_pattern]
    else:
        routed = shards_of(keys, count, policy, points)
        by_shard = {}
        for k, s in zip(keys, routed):
            by_shard.setdefault(s, set()).add(k)
        present = dict(shards)
        # A shard without a file holds none of its keys.
        groups = [sorted(by_shard[s]) for s in sorted(by_shard)
                  if s in present]
        paths = [present[s] for s in sorted(by_shard) if s in present]
    answers = [delayed(_lookup_sorted, pure=True)(p, g)
               for p, g in zip(paths, groups)]
    result = delayed(_gather, pure=True)(keys, groups, *answers)
    return dask.compute(result)[0] if compute else result


__all__ = ["read_shard_set", "read_shard_set_bag", "lookup_many"]
