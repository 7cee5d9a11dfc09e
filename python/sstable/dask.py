"""Building a shard set on a Dask cluster.

    import dask.bag as db
    import sstable
    from sstable.dask import build_shard_set

    bag = db.from_sequence(pairs, npartitions=16)      # (key, value) pairs
    shards = build_shard_set(bag, "/shared/out/set", 8)
    # [("/shared/out/set-00000-of-00008", 125234), ...]
    with sstable.Table("/shared/out/set-*") as t:      # one table again
        t.get(b"some key")

Every entry is routed to its shard with the same policy the merged view
uses for lookups (through the library's own policy code). Each input
partition is split into one bucket file per shard, in a hidden directory
beside out_path (removed at the end, also when the build fails); each
shard is then written by one task on a worker, through sstable.ShardWriter,
from the buckets of all partitions, under the hidden staging name of the
library's set finisher (sstable.SetFinisher). The set id is chosen once, in
the caller's process, so every shard carries the same id, policy and
count. A task that runs again (a worker lost, its task rescheduled)
rewrites its shard from scratch.

`out_path` must be on storage that every worker sees (a shared file system
or one machine). The caller's process holds the set's lock for the whole
build (a second live build of the set fails at once) and, once every task
succeeded, has the finisher check every shard and put them all in place
together; then the files of earlier sets of another shard count under
out_path are removed (Table(out_path + "-*") would read them too), a
WARNING line on the logger "sstable" each. A build that fails leaves every
file of the earlier set as it was, removes what it staged and raises the
first shard's error.

The build leaves the process's allocator settings alone. Its large buffers
are few and reused by each thread, task after task (see _Scratch), and a
process that writes shards keeps up to 64 MB of entry memory per thread
for its next shard (the library flag sstable_builder_kept_arena_mb), so
that a Dask nanny's MALLOC_TRIM_THRESHOLD_ costs little.
"""

import ctypes
import gc
import itertools
import os
import shutil
import struct
import threading
import uuid

from sstable import _native
from sstable._builders import (ShardWriter, _options, policy_handle,
                               shard_path)
from sstable._sets import SetFinisher, new_set_id
from sstable._native import SSTableError, c_int

__all__ = ["build_shard_set", "sample_split_points", "read_shard_set",
           "read_shard_set_bag", "lookup_many"]

DEFAULT_MEMORY_LIMIT = 256 << 20
# Entries a split routes at a time: the chunk's objects stay in the
# processor's caches through the passes over them, and are freed (and
# their memory reused) before the next chunk.
_CHUNK = 8192
# How many more quantiles than shards each partition's sample yields for
# sample_split_points: with set_index's 1.0 a few samples per partition
# and shard leave shards far apart in size; 32 keeps them near the mean.
_UPSAMPLE = 32.0
# A bucket record's header: the byte count of its entries, then its offset
# count (little-endian uint64 each).
_RECORD = struct.Struct("<QQ")


class _Scratch(threading.local):
    """The buffers a thread's split and shard tasks reuse, task after task:
    a Dask worker's nanny starts the worker with MALLOC_TRIM_THRESHOLD_, so
    that glibc gives freed memory back at once and a buffer allocated per
    chunk or per task had its pages faulted in and zeroed again every
    time. Each buffer grows to the largest chunk it has held and stays."""

    def __init__(self):
        self.keys = bytearray()     # a chunk's keys, end to end, routed
        self.records = bytearray()  # a chunk's bucket records, end to end
        self.record = bytearray()  # a bucket record read back

    def record_view(self, size):
        """The first `size` bytes of the record buffer (grown if needed)."""
        if len(self.record) < size:
            self.record = bytearray(max(size, 2 * len(self.record)))
        return memoryview(self.record)[:size]


_scratch = _Scratch()
# Megabytes of held entries each thread's shard writer leaves to the
# thread's next one (the library's sstable_builder_kept_arena_mb), set once
# per process by its first shard task.
_KEPT_ARENA_MB = 64
_kept_arena_lock = threading.Lock()
_kept_arena_set = False


def _keep_arena():
    """Has the library keep a finished shard's entry memory for the next
    shard written in the same thread (see _Scratch)."""
    global _kept_arena_set
    with _kept_arena_lock:
        if not _kept_arena_set:
            import sstable
            sstable.set_flag("sstable_builder_kept_arena_mb", _KEPT_ARENA_MB)
            _kept_arena_set = True


def _bytes(data):
    if type(data) is bytes:
        return data
    if isinstance(data, str):
        return data.encode("utf-8")
    return _native.as_bytes(data, "key or value")


class _Split(list):
    """The bucket file paths of one split partition, in shard order (None
    for an empty bucket), with what a hexadecimal policy met: `keys` (the
    partition's key count), `non_hex` (how many were not hexadecimal text)
    and `first_non_hex` (the first such key, or None)."""

    keys = 0
    non_hex = 0
    first_non_hex = None


def _split(entries, shards, policy, bucket_dir, split_points=None):
    """Routes one partition into one bucket file per shard in
    `bucket_dir` (see _Bucket); returns the list of their paths (None for
    an empty bucket) as a _Split. The cyclic garbage collector is held off meanwhile:
    the work makes many small objects and no cycles (left on, full
    collections took a third of the time)."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return _split_chunks(entries, shards, policy, bucket_dir,
                             split_points)
    finally:
        if was_enabled:
            gc.enable()


def _chunks(entries):
    """The entries of a partition (pairs, or a pandas frame of two
    columns) as lists of (key, value) pairs, _CHUNK entries at a time."""
    if hasattr(entries, "iloc"):
        keys, values = entries.iloc[:, 0].tolist(), entries.iloc[:, 1].tolist()
        for start in range(0, len(keys), _CHUNK):
            yield list(zip(keys[start:start + _CHUNK],
                           values[start:start + _CHUNK]))
        return
    entries = iter(entries)
    while True:
        chunk = list(itertools.islice(entries, _CHUNK))
        if not chunk:
            return
        yield chunk


def _split_chunks(entries, shards, policy, bucket_dir, split_points):
    policy = policy_handle(policy, shards, split_points)  # loads the library
    name = uuid.uuid4().hex  # a task run again writes new files
    buckets = [_Bucket(os.path.join(bucket_dir, "%s-%05d" % (name, i)))
               for i in range(shards)]
    result = _Split()
    hexadecimal = _native.library().sst_policy_reads_hexadecimal(policy)
    try:
        for chunk in _chunks(entries):
            if hexadecimal:
                _count_non_hex(policy, chunk, result)
            _write_records(buckets, _group(chunk, policy, shards))
        result.extend(bucket.close() for bucket in buckets)
        return result
    finally:
        for bucket in buckets:
            bucket.abandon()


def _count_non_hex(policy, pairs, result):
    """Adds the keys of the chunk `pairs` that the hexadecimal `policy`
    cannot read as such (the library decides) to the _Split `result`."""
    keys = [_bytes(k) for k, _ in pairs]
    offsets = (ctypes.c_uint64 * (len(keys) + 1))(
        0, *itertools.accumulate(len(k) for k in keys))
    first = ctypes.c_size_t()
    found = _native.library().sst_policy_count_non_hexadecimal(
        policy, b"".join(keys), ctypes.addressof(offsets), len(keys),
        ctypes.byref(first))
    result.keys += len(keys)
    if found > 0:
        if result.non_hex == 0:
            result.first_non_hex = keys[first.value]
        result.non_hex += found


def _non_hex_summary(*splits):
    """(keys, keys not hexadecimal text, the first of those) over every
    partition's _Split, in partition order."""
    first = next((s.first_non_hex for s in splits if s.non_hex), None)
    return (sum(s.keys for s in splits), sum(s.non_hex for s in splits),
            first)


def _warn_non_hex(policy, summary):
    """One WARNING line on the logger "sstable" when the build's keys
    (`summary`, as _non_hex_summary gives it) were not all hexadecimal
    text for the hexadecimal `policy`."""
    if summary is None or summary[1] == 0:
        return
    _native.logger.warning(
        "%d of %d keys are not hexadecimal text, which %s reads (first: %r);"
        " such keys mostly go to one shard", summary[1], summary[0], policy,
        summary[2])


def _group(pairs, policy, shards):
    """Routes the (key, value) `pairs` of a chunk with the library's
    `policy` object and groups them into one bucket record per shard, in
    the thread's reused buffer, in one call (sstable._speedups.split_pairs);
    returns the records' sizes. Entries other than (bytes, bytes) tuples
    (str, other bytes-likes, lists) are converted first."""
    split = _native.speedups.split_pairs
    try:
        return split(pairs, policy, shards, _scratch.records, _scratch.keys)
    except TypeError:  # not all (bytes, bytes) tuples: make them so
        pairs = [(_bytes(k), _bytes(v)) for k, v in pairs]
        return split(pairs, policy, shards, _scratch.records, _scratch.keys)


def _write_records(buckets, sizes):
    """Appends the records that _group left in the thread's buffer, of
    `sizes` bytes in shard order, to their buckets."""
    # Each slice is released on the way out too: a failed write's traceback,
    # which Dask keeps with the task, would otherwise hold the slice and with
    # it an export of the buffer, so that the thread's next split could not
    # grow it (BufferError).
    with memoryview(_scratch.records) as view:
        at = 0
        for bucket, size in zip(buckets, sizes):
            if size:
                with view[at:at + size] as record:
                    bucket.write(record)
                at += size


class _Bucket(object):
    """One bucket file being written: one record per chunk, as
    sstable._speedups.split_pairs makes them (its _RECORD header: n bytes,
    2 * m + 1 offsets; the m entries' offsets, uint64, ascending from 0 to
    n; their key, value, key, value ... bytes, as sst_builder_add_packed
    takes them). Buckets go through the shared file system rather than
    between worker processes: a transfer is served by the sending worker's
    event loop, which waits for the interpreter lock while that worker
    computes. The file is opened with the first record."""

    def __init__(self, path):
        self.path = path
        self.file = None

    def write(self, record):
        """Appends one record (bytes-like)."""
        if self.file is None:
            self.file = open(self.path, "wb")
        self.file.write(record)

    def close(self):
        """Completes the file; returns its path, None when empty."""
        if self.file is None:
            return None
        self.file.close()
        self.file = None
        return self.path

    def abandon(self):
        if self.file is not None:
            self.file.close()
            self.file = None


def _add_bucket(writer, path):
    """Adds the entries of bucket file `path` to `writer`, record by
    record, each read into the thread's reused record buffer and handed
    to the library from there (no copy of its own)."""
    lib = _native.library()
    with open(path, "rb") as f:
        while True:
            head = f.read(_RECORD.size)
            if not head:
                return
            size, count = _RECORD.unpack(head)
            total = 8 * count + size
            with _scratch.record_view(total) as view:
                if f.readinto(view) != total:
                    raise SSTableError("bucket file %s is cut short" % path)
            _add_record(lib, writer, _scratch.record, size, count)


def _add_record(lib, writer, record, size, count):
    """Adds the packed entries at the start of bytearray `record`: `count`
    offsets, then `size` bytes."""
    offsets = (ctypes.c_uint64 * count).from_buffer(record)
    data = (ctypes.c_char * size).from_buffer(record, 8 * count)
    err = ctypes.c_void_p()
    if not lib.sst_builder_add_packed(writer._checked(), data, size,
                                      ctypes.addressof(offsets), count,
                                      ctypes.byref(err)):
        raise _native.failure(err)


class _Failed(object):
    """The result of a shard task that failed: its error, raised by the
    set's last step once every shard task has ended."""

    def __init__(self, error):
        self.error = error


def _write_shard(staging, out_path, shard, shards, set_id, policy, options,
                 *splits):
    """Writes one shard under the staging path from its bucket files (item
    `shard` of each split's list); returns (final path, entry count), or
    _Failed (nothing of the shard left on disk). The buckets stay until the
    whole set is written (then the caller, or _finish, removes them), so
    that a rerun finds them."""
    try:
        count = _write_buckets(staging, shard, shards, set_id, policy, options,
                               [s[shard] for s in splits])
        return shard_path(out_path, shard, shards), count
    except Exception as e:  # the set's last step raises it
        return _Failed(e)


def _write_buckets(staging, shard, shards, set_id, policy, options, buckets):
    _keep_arena()
    writer = ShardWriter(staging, shard, shards, set_id, policy=policy,
                         **options)
    try:
        for path in buckets:
            if path is not None:
                _add_bucket(writer, path)
    except BaseException:
        writer.abandon()  # now, not when the traceback lets it go
        raise
    if writer.count == 0:  # nothing to write: the finisher knows it
        writer.abandon()
        return 0
    writer.build()
    return writer.count


def _settle(finisher, set_id, policy, results, publish=False,
            keep_versions=2):
    """The set's last step: with every shard task successful, has the
    library's set finisher put the shards in place together (and remove
    the files of earlier sets) and returns the results as a list; when a
    shard failed, raises the first failure's error (the finisher then
    removes what was staged; the earlier set stays as it was)."""
    failed = [r.error for r in results if isinstance(r, _Failed)]
    if failed:
        raise failed[0]
    report = finisher.finish(set_id, policy, [r[1] for r in results],
                             publish=publish, keep_versions=keep_versions)
    return [(shard.path, shard.entries) for shard in report.shards]


def _finish(bucket_dir, out_path, shards, staging, set_id, policy, publish,
            keep_versions, non_hex, *results):
    """Removes the bucket files once every shard task has ended, warns
    about keys a hexadecimal policy could not read (`non_hex`, as
    _non_hex_summary gives it, or None), then takes the set's lock and
    settles the set under it (the delayed form)."""
    shutil.rmtree(bucket_dir, ignore_errors=True)
    _warn_non_hex(policy, non_hex)
    with SetFinisher(out_path, shards, staging) as finisher:
        return _settle(finisher, set_id, policy, results, publish,
                       keep_versions)


def _check_columns(collection, key, value):
    """ValueError unless a dataframe `collection` has the columns `key` and
    `value` (bags are taken as they are)."""
    columns = getattr(collection, "columns", None)
    if columns is None or not hasattr(collection, "to_bag"):
        return
    missing = [c for c in (key, value) if c not in columns]
    if missing:
        raise ValueError(
            "the dataframe has no column %s (its columns: %s); name the key "
            "and value columns with key= and value="
            % (", ".join(repr(c) for c in missing),
               ", ".join(repr(c) for c in columns)))


def _as_bag(collection, key, value):
    """A bag whose partitions _split takes: the bag itself, or a
    dataframe's two columns as a bag of pandas frames (a column turns into
    a list at once, where a bag of row tuples costs a Python object per
    row)."""
    if hasattr(collection, "columns") and hasattr(collection, "to_bag"):
        return collection[[key, value]].to_bag(format="frame")
    return collection


def _key_rows(part):
    """The keys of one partition (as _chunks gives its pairs) as bytes, one
    row tuple each."""
    return [(_bytes(k),) for chunk in _chunks(part) for k, _ in chunk]


def sample_split_points(collection, shards, key="key", value="value"):
    """Split points (shards - 1 ascending bytes) that cut the keys of
    `collection` (as build_shard_set takes it) into `shards` runs of about
    equal entry counts: Dask's approximate quantiles of a sample of every
    partition (dask.dataframe.partitionquantiles, which set_index uses for
    its divisions). Reads the collection once. A key holding more than a
    shard's share repeats as a split point: the shards between stay empty."""
    import pandas as pd
    from dask.dataframe.partitionquantiles import partition_quantiles

    rows = _as_bag(collection, key, value).map_partitions(_key_rows)
    keys = rows.to_dataframe(meta=pd.DataFrame(
        {"key": pd.Series([], dtype=object)}))["key"]
    quantiles = partition_quantiles(keys, shards,
                                    upsample=_UPSAMPLE).compute().tolist()
    points = [bytes(q) for q in quantiles[1:-1]]
    # Fewer distinct quantiles than shards: the last shards stay empty.
    while len(points) < shards - 1:
        points.append((points[-1] if points else b"") + b"\0")
    return sorted(points)


def build_shard_set(collection, out_path, shards,
                    policy="FingerprintSharding",
                    memory_limit=DEFAULT_MEMORY_LIMIT, codec="none",
                    block_size=None, checksums=False, key="key",
                    value="value", set_id=None, compute=True, bloom=False,
                    split_points=None, publish=False, keep_versions=2):
    """Writes `collection` (a Dask bag of (key, value) pairs, or a Dask
    dataframe with `key` and `value` columns; bytes, or str as UTF-8) as a
    shard set of `shards` files out_path-00000-of-0000N ..., one task per
    shard, each writer's memory bounded by `memory_limit` bytes of entries
    (None: unbounded); codec, block size, checksums and bloom (a Bloom
    filter of each shard's keys; off by default: a lookup in a set reads one
    shard) as for Builder.
    Returns [(shard path, entry count)] in shard order (a shard without
    entries has no file and count 0), once the shards are in place and the
    files of earlier sets of another shard count under out_path are
    removed. With compute=False, returns the Dask delayed object that
    computes that list (the set's lock is then held only by its last task,
    which puts the shards in place). A failure leaves every file of the
    earlier set as it was, removes what the build staged and raises the
    error (with compute=False, when the delayed object is computed);
    another live build of the set fails at once (SSTableError). A
    dataframe without the named columns is refused (ValueError) before any
    work. The partitions are routed into bucket files in a hidden directory
    beside out_path, removed at the end and on every failure.
    With publish=True the set is published under the name out_path
    instead (sstable.publish): the driver publishes once, after every task
    succeeded, as the next version (the newest `keep_versions` kept), and
    the list names the version's shard files; Table(out_path) reads it.
    With policy="KeyRangeSharding" the shards hold disjoint, ordered key
    ranges, routed by `split_points` (shards - 1 ascending bytes) or, when
    None, by the split points sample_split_points picks from a sample of
    every partition (that reads the collection once more, here, before
    the build's graph is made, as set_index does)."""
    import dask
    from dask import delayed

    # Bad arguments fail here, before any work, not in the tasks.
    policy_handle(policy, c_int(shards, "shard count"))
    _check_columns(collection, key, value)
    out_path = os.fsdecode(os.path.abspath(out_path))
    if set_id is None:
        set_id = new_set_id(out_path)
    set_id = c_int(set_id, "set id", 64)
    options = {"memory_limit": memory_limit, "codec": codec,
               "block_size": block_size, "checksums": checksums,
               "bloom": bloom}
    if policy == "KeyRangeSharding":
        if split_points is None:
            split_points = sample_split_points(collection, shards, key, value)
        split_points = [_bytes(p) for p in split_points]
        policy_handle(policy, shards, split_points)  # refused here, not later
        options["split_points"] = split_points
    _native.library().sst_options_destroy(_options(
        codec, block_size, memory_limit, False, checksums, bloom=bloom))
    # Fails at once while another build of the set runs. With compute=False
    # the lock is taken again by the last task, which puts the shards in
    # place under it.
    finisher = SetFinisher(out_path, shards)
    bucket_dir = os.path.join(os.path.dirname(out_path), ".%s.buckets-%d" % (
        os.path.basename(out_path), set_id))
    try:
        os.makedirs(bucket_dir, exist_ok=True)
        writes, split = _shard_tasks(collection, key, value,
                                     finisher.staging_path, bucket_dir,
                                     out_path, shards, set_id, policy,
                                     options)
        # A hexadecimal policy: the splits' counts of keys it cannot read
        # come back to the driver in one small task.
        non_hex = None
        if _native.library().sst_policy_reads_hexadecimal(
                policy_handle(policy, shards)):
            non_hex = delayed(_non_hex_summary, pure=False)(*split)
        if not compute:
            staging = finisher.staging_path
            finisher.close()
            return delayed(_finish, pure=False)(
                bucket_dir, out_path, shards, staging, set_id, policy,
                publish, keep_versions, non_hex, *writes)
        results = dask.compute(*writes, non_hex)
        non_hex, results = results[-1], results[:-1]
        shutil.rmtree(bucket_dir, ignore_errors=True)
        _warn_non_hex(policy, non_hex)
        return _settle(finisher, set_id, policy, results, publish,
                       keep_versions)
    except BaseException:  # a lost task or a refused argument
        shutil.rmtree(bucket_dir, ignore_errors=True)
        raise
    finally:
        finisher.close()


def _shard_tasks(collection, key, value, staging, bucket_dir, out_path,
                 shards, set_id, policy, options):
    """The delayed shard tasks of the build, each shard written from the
    bucket files of all partitions, and the delayed splits of the
    partitions into those files (_Split each)."""
    import dask
    from dask import delayed

    # The split runs in the same task as whatever makes the partition
    # (fused by the bag's graph optimisation), so that the partition's many
    # small objects are never held as a task result (that made two workers
    # slower than one); only bucket file names travel between tasks.
    with dask.config.set({"optimization.fuse.rename-keys": False}):
        # The fused tasks keep the split's keys: renamed, each partition
        # had one more task that only passed the result on.
        split = _as_bag(collection, key, value).map_partitions(
            _split, shards, policy, bucket_dir,
            options.get("split_points")).to_delayed()
    # Every shard task takes the splits' whole lists of names: picking
    # item i in the graph cost one more task per partition and shard.
    return [delayed(_write_shard, pure=False)(
        staging, out_path, i, shards, set_id, policy, options, *split)
        for i in range(shards)], split


from sstable._dask_read import (lookup_many, read_shard_set,  # noqa: E402
                                read_shard_set_bag)
