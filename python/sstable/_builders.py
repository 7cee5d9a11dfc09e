"""Builders of the Python binding: one table, a whole shard set, or one
shard of a set; and the routing of keys to shards. Finishing and
publishing sets written elsewhere is _sets."""

import array
import ctypes
import itertools
import operator
import os
import threading
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Union

from sstable import _native
from sstable._native import BytesLike, PathArg, as_bytes, c_int, c_path

DEFAULT_POLICY = "FingerprintSharding"
_SET_ITEMS = (b"SSTableSetID", b"ShardingPolicy", b"NumShard", b"ShardID")
# Entries are handed to the library in packed batches of this many.
_PENDING = 2048


def _offsets(parts):
    """Cumulative offsets (0 first) of the byte strings `parts`, as a
    ctypes array of uint64."""
    ends = list(itertools.accumulate(map(len, parts), initial=0))
    return (ctypes.c_uint64 * len(ends))(*ends)


def _check_packed(data, offsets):
    """ValueError unless `offsets` (an array('Q')) are an odd number of
    boundaries ascending from 0 to len(data)."""
    if not isinstance(offsets, array.array) or offsets.typecode != "Q":
        raise TypeError("packed offsets must be an array('Q')")
    if len(offsets) % 2 == 0:
        raise ValueError("packed entries need an odd offset count, not %d"
                         % len(offsets))
    if offsets[0] != 0 or offsets[-1] != len(data):
        raise ValueError("packed offsets must run from 0 to the data length "
                         "%d, not %d to %d"
                         % (len(data), offsets[0], offsets[-1]))
    if any(map(operator.gt, offsets, itertools.islice(offsets, 1, None))):
        raise ValueError("packed offsets must not descend")


def _set_split_points(setter, handle, points):
    """Hands the split points (bytes-likes, ascending) of a key-range set
    to a builder or policy handle through `setter` (the sst_ function)."""
    points = [as_bytes(p, "split point") for p in points]
    err = ctypes.c_void_p()
    if not setter(handle, b"".join(points), _offsets(points), len(points),
                  ctypes.byref(err)):
        raise _native.failure(err)


def _output_path(path):
    """The C form of output path `path`; ValueError when it is empty."""
    c = c_path(path)
    if not c:
        raise ValueError("empty output path")
    return c


def shard_path(path: PathArg, shard: int, shards: int) -> str:
    """The file name (str) of shard `shard` (int) of `shards` (int) under
    `path` (path-%05d-of-%05d), as the library names shard files. Raises
    ValueError for a shard outside [0, shards) or a count outside 1 to
    99999."""
    lib, raw = _native.library(), c_path(path)
    shard, shards = c_int(shard, "shard"), c_int(shards, "shard count")
    size = lib.sst_shard_path(raw, shard, shards, None, 0) + 1
    if size == 1:
        raise ValueError("shard_path(%r, %d, %d): no such shard in a set"
                         % (path, shard, shards))
    out = ctypes.create_string_buffer(size)
    lib.sst_shard_path(raw, shard, shards, out, size)
    return os.fsdecode(out.value)


def _policy_name(policy):
    """The C form of a policy name; None is the default policy."""
    if policy is None:
        policy = DEFAULT_POLICY
    if not isinstance(policy, str):
        raise TypeError("policy must be a str, not %s"
                        % type(policy).__name__)
    return policy.encode()


def _settings(codec, block_size, memory_limit, sorted_input, checksums,
              threads, bloom, pipelined=False):
    """The options' setter calls, (setter name, converted argument), for
    the arguments given; None leaves the library's default. The library
    checks every value (its one table of build options)."""
    if codec is not None and not isinstance(codec, str):
        codec = c_int(codec, "codec")
    calls = [
        ("sst_options_set_codec_name" if isinstance(codec, str)
         else "sst_options_set_codec",
         codec.encode() if isinstance(codec, str) else codec),
        ("sst_options_set_block_size",
         None if block_size is None else c_int(block_size, "block size", 64)),
        ("sst_options_set_memory_limit",
         None if memory_limit is None
         else c_int(memory_limit, "memory limit", 64)),
        ("sst_options_set_sorted_input", bool(sorted_input)),
        ("sst_options_set_block_checksums", bool(checksums)),
        ("sst_options_set_threads",
         None if threads is None else c_int(threads, "threads")),
        ("sst_options_set_bloom", bool(bloom)),
        ("sst_options_set_pipelined_compression", bool(pipelined)),
    ]
    return [(name, value) for name, value in calls if value is not None]


def _options(codec, block_size, memory_limit, sorted_input, checksums,
             threads=None, bloom=False, pipelined=False):
    """A new options handle (caller destroys it)."""
    lib = _native.library()
    calls = _settings(codec, block_size, memory_limit, sorted_input,
                      checksums, threads, bloom, pipelined)
    opts = lib.sst_options_create()
    err = ctypes.c_void_p()
    for name, value in calls:
        if not getattr(lib, name)(opts, value, ctypes.byref(err)):
            error = _native.failure(err)
            lib.sst_options_destroy(opts)
            raise error
    return opts


Codec = Union[str, int, None]


class _BuilderBase(object):
    """Common part: entries are checked here, packed and handed over in
    batches; build() writes the files. A builder belongs to one thread at a
    time."""

    def __init__(self, create, check_order, codec, block_size, memory_limit,
                 sorted_input, checksums, threads=None, bloom=False,
                 pipelined=False):
        """`create(lib, opts, err)` makes the native builder from a
        temporary options handle of the given settings; with `check_order`
        add() refuses keys out of ascending order."""
        opts = _options(codec, block_size, memory_limit, sorted_input,
                        checksums, threads, bloom, pipelined)
        lib = _native.library()
        self._handle = None
        self._pending = []
        self._sorted = check_order
        self._last = None
        err = ctypes.c_void_p()
        try:
            handle = create(lib, opts, ctypes.byref(err))
        finally:
            lib.sst_options_destroy(opts)
        if not handle:
            raise _native.failure(err)
        self._handle = handle
        self._lib = lib

    def _checked(self):
        if self._handle is None:
            raise ValueError("builder already built (or abandoned)")
        return self._handle

    def add(self, key: BytesLike, value: BytesLike) -> None:
        """Adds an entry of `key` and `value` (bytes, bytearray or
        memoryview). Keys and values are any bytes, but not both empty (the
        format cannot store that entry)."""
        self._checked()
        if type(key) is not bytes:
            key = as_bytes(key, "key")
        if type(value) is not bytes:
            value = as_bytes(value, "value")
        if not key and not value:
            raise ValueError("an entry with an empty key and an empty value "
                             "cannot be stored")
        if self._sorted:
            if self._last is not None and key < self._last:
                raise ValueError("key out of order for sorted input")
            self._last = key
        pending = self._pending
        pending.append(key)
        pending.append(value)
        if len(pending) >= 2 * _PENDING:
            self._hand_over()

    def _hand_over(self):
        pending, self._pending = self._pending, []
        if not pending:
            return
        _native.add_batch(self._handle, pending)

    def add_packed(self, data: BytesLike, offsets: "array.array[int]") -> None:
        """Adds len(offsets) // 2 entries packed as by sst_builder_add_batch:
        `data` (bytes-like) holds key, value, key, value ...; `offsets` (an
        array('Q'), 2 * n + 1 of them) their boundaries, ascending from 0 to
        len(data). ValueError, and nothing added, for offsets that do not
        describe `data` so."""
        self._checked()
        data = as_bytes(data, "packed data")
        _check_packed(data, offsets)
        self._hand_over()
        if len(offsets) == 1:
            return
        _native.add_packed(self._handle, data, offsets)

    def add_metadata(self, key: BytesLike, value: BytesLike) -> None:
        """Adds a metadata item `key` = `value` (both bytes-like). The keys
        the library reserves (the four "hfile." keys of the format and every
        key under "sstable."), and in shards the four set items, are refused
        with ValueError."""
        key = as_bytes(key, "metadata key")
        value = as_bytes(value, "metadata value")
        err = ctypes.c_void_p()
        if not self._lib.sst_builder_add_metadata(
                self._checked(), key, len(key), value, len(value),
                ctypes.byref(err)):
            raise _native.failure(err)

    @property
    def count(self) -> int:
        """Entries accepted so far."""
        if self._handle is None:
            return self._count
        self._hand_over()
        return self._lib.sst_builder_count(self._handle)

    def build(self) -> None:
        """Writes the table(s). Raises SSTableError with the reason when a
        file was not written (no entries, or a write failure)."""
        handle = self._checked()
        try:
            self._hand_over()
            self._count = self._lib.sst_builder_count(handle)
            err = ctypes.c_void_p()
            ok = self._lib.sst_builder_finish(handle, ctypes.byref(err))
            error = None if ok else _native.failure(err)
            self._built(handle)
            if error is not None:
                raise error
        finally:
            self.abandon()

    def _built(self, handle):
        """Takes what a finished native builder still tells (also after a
        failed build), before the handle goes."""

    def abandon(self) -> None:
        """Drops the builder without writing; nothing is left behind."""
        handle, self._handle = self._handle, None
        self._pending = []
        if handle is not None and _native.lib is not None:
            self._count = self._lib.sst_builder_count(handle)
            self._lib.sst_builder_destroy(handle)

    def __enter__(self) -> Any:
        """The builder itself; see __exit__."""
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        """Builds when the `with` block ends normally, else abandons."""
        if exc_type is None and self._handle is not None:
            self.build()
        self.abandon()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.abandon()


class Builder(_BuilderBase):
    """Writes one table at `path` (str, bytes or os.PathLike). `codec` is a name
    ("none", "lzo", "zlib", "gzip", "snappy"), a codec number or None (no
    compression); `block_size` (int) the minimum uncompressed block size in
    bytes, 1 to 1 GiB (None: the library's default, 4096); `memory_limit` (int bytes or None); `sorted_input`,
    `checksums` and `bloom` are bools; `threads` (int, 1 to 256, or None
    for the flag sstable_build_threads, default 1). Entries come in any
    order (held in memory, or with `memory_limit` bytes held and spilled
    to temporary tables of half of it each), or in ascending key order with
    `sorted_input` (streamed). `checksums` records a checksum of every data block, checked
    by readers; with `threads` N > 1, N - 1 worker threads compress and
    write the finished blocks in order while entries arrive (uncompressed:
    one worker writes them; the same file whatever N, about four blocks of
    memory per thread and 34 for the writes); `pipelined=True`,
    the former name of two threads, gives threads=2 when `threads` is None
    (ValueError when `threads` is another number); `bloom` records a Bloom filter of the keys (about 10 bits per
    key), so that a lookup of a key it rules out reads no block (worth it
    where a view asks many tables: sets without a policy, a base table and
    its updates). The defaults are the library's, the same for the tool
    and the C interface: no compression, 4096-byte blocks. Leaving a `with` block normally builds
    the table; leaving it through an exception writes nothing."""

    def __init__(self, path: PathArg, codec: Codec = "none",
                 block_size: Optional[int] = None,
                 memory_limit: Optional[int] = None,
                 sorted_input: bool = False, checksums: bool = False,
                 threads: Optional[int] = None, bloom: bool = False,
                 pipelined: bool = False) -> None:
        """Prepares the builder (see the class); ValueError for a bad
        option, SSTableError when the output cannot be prepared."""
        self.path = path
        c = _output_path(path)
        _BuilderBase.__init__(
            self, lambda lib, opts, err: lib.sst_builder_create(c, opts, err),
            sorted_input,
            codec, block_size, memory_limit, sorted_input, checksums,
            threads, bloom, pipelined)


class ShardReport(NamedTuple):
    """One shard of a finished set: its path (str), whether it was written
    (False: it received no entry and has no file), its entries and file
    bytes (ints)."""
    path: str
    written: bool
    entries: int
    bytes: int


class SetReport(NamedTuple):
    """What finishing a shard set did, as the library's set finisher
    reports it: every shard (ShardReport, in shard order), the files of
    earlier sets it removed, and the files named like shards that are no
    tables of a set and were kept (lists of str)."""
    shards: List[ShardReport]
    removed: List[str]
    kept: List[str]
    version: int = 0  # the version published (0: not published)

    @property
    def entries(self) -> int:
        """Entries of all shards."""
        return sum(s.entries for s in self.shards)


def _set_report(lib, ptr):
    """The SetReport of the library's report `ptr`."""
    shards = []
    entries, size = ctypes.c_int64(), ctypes.c_int64()
    for i in range(lib.sst_set_report_shards(ptr)):
        written = lib.sst_set_report_shard(ptr, i, ctypes.byref(entries),
                                           ctypes.byref(size)) == 1
        shards.append(ShardReport(
            os.fsdecode(lib.sst_set_report_shard_path(ptr, i)), written,
            entries.value if written else 0, size.value if written else 0))
    removed = [os.fsdecode(lib.sst_set_report_removed(ptr, i))
               for i in range(lib.sst_set_report_removed_count(ptr))]
    kept = [os.fsdecode(lib.sst_set_report_kept(ptr, i))
            for i in range(lib.sst_set_report_kept_count(ptr))]
    return SetReport(shards, removed, kept, lib.sst_set_report_version(ptr))


class ShardedBuilder(_BuilderBase):
    """Writes a shard set of `shards` (int) files path-00000-of-0000N ... in
    this process, routing each key with `policy` (a policy name, str; None is
    the default "FingerprintSharding"); the other options are Builder's; every
    shard carries the set's id, policy, count and its own number.
    Table("path-*") reads the set. build() succeeds when every entry was
    written: a shard that received no entry has no file (nothing belongs
    there). It then removes the files of earlier sets of another shard count
    under `path` (tables of a set only; a WARNING line on the logger
    "sstable" each), so that "path-*" reads the new set only. The shards are
    written under hidden names and put in place together once every one is
    complete: a failed build (SSTableError, also without any entry) leaves
    every file of the earlier set as it was. While the builder lives, a
    second builder of the same set fails at once (SSTableError). After
    build(), self.report is the SetReport of what it did (None before).
    With publish=True the set is published under the name `path` instead
    (see publish()): its shards are the new version's files, Table(path)
    reads exactly that version, and the newest `keep_versions` versions
    are kept; self.report.version is the version published.
    With policy "KeyRangeSharding" the shards hold disjoint, ordered key
    ranges: `split_points` (shards - 1 ascending bytes-likes; shard i holds
    the keys k with split_points[i-1] <= k < split_points[i]) route the
    keys, or, when None, the build cuts the sorted entries into shards of
    nearly equal bytes without splitting a key. After build(),
    self.split_points holds the split points (a list of bytes) the set
    carries."""

    def __init__(self, path: PathArg, shards: int,
                 policy: Optional[str] = DEFAULT_POLICY, codec: Codec = "none",
                 block_size: Optional[int] = None,
                 memory_limit: Optional[int] = None,
                 sorted_input: bool = False, checksums: bool = False,
                 threads: Optional[int] = None, bloom: bool = False,
                 split_points: Optional[Sequence[BytesLike]] = None,
                 publish: bool = False, keep_versions: int = 2,
                 pipelined: bool = False) -> None:
        """Prepares the set's builders (see the class); OverflowError for a
        shard count beyond a C int."""
        c, name = _output_path(path), _policy_name(policy)
        shards = c_int(shards, "shard count")
        keep = c_int(keep_versions, "keep_versions")
        self.split_points = None
        self.report = None
        # The library refuses a shard count first, with its reason.
        _BuilderBase.__init__(
            self, lambda lib, opts, err: lib.sst_options_set_publish(
                opts, bool(publish), keep, err) and
            lib.sst_builder_create_sharded(c, shards, name, opts, err) or None,
            False, codec, block_size, memory_limit, sorted_input, checksums,
            threads, bloom, pipelined)
        self.paths = [shard_path(path, i, shards) for i in range(shards)]
        if split_points is not None:
            try:
                _set_split_points(self._lib.sst_builder_set_split_points,
                                  self._handle, split_points)
            except BaseException:
                self.abandon()
                raise

    def _built(self, handle):
        count, err = ctypes.c_size_t(), ctypes.c_void_p()
        ptr = self._lib.sst_builder_split_points(handle, ctypes.byref(count),
                                                 ctypes.byref(err))
        if err.value:  # another policy: no split points
            _native.take_error(err)
        else:
            self.split_points = _native.take_items(ptr, count.value)
        self.report = _set_report(
            self._lib, self._lib.sst_builder_set_report(handle))


class ShardWriter(_BuilderBase):
    """Writes shard `shard` (int) of a set of `shards` (int) shards with the
    given set id (int, a signed 64-bit number, as new_set_id gives) and policy
    (str; None is the default), as one worker of a distributed engine does:
    every key must belong to this shard under the policy (else ValueError,
    raised by the add that hands its batch over or by build). The file
    (self.path, path-0000i-of-0000N) is written under a name of its own and
    renamed when complete, so it is never half-written under its final name and
    a rerun rewrites it from scratch. A shard of a "KeyRangeSharding" set
    takes the set's `split_points` (shards - 1 ascending bytes-likes), which
    route its keys and which it carries."""

    def __init__(self, path: PathArg, shard: int, shards: int, set_id: int,
                 policy: Optional[str] = DEFAULT_POLICY, codec: Codec = "none",
                 block_size: Optional[int] = None,
                 memory_limit: Optional[int] = None,
                 sorted_input: bool = False, checksums: bool = False,
                 threads: Optional[int] = None, bloom: bool = False,
                 split_points: Optional[Sequence[BytesLike]] = None,
                 pipelined: bool = False) -> None:
        """Prepares the shard's builder (see the class); OverflowError for
        integers beyond their C types."""
        c, name = _output_path(path), _policy_name(policy)
        shard = c_int(shard, "shard")
        shards = c_int(shards, "shard count")
        set_id = c_int(set_id, "set id", 64)
        self.path = shard_path(path, shard, shards)
        _BuilderBase.__init__(
            self, lambda lib, opts, err: lib.sst_builder_create_shard(
                c, shard, shards, set_id, name, opts, err),
            sorted_input,
            codec, block_size, memory_limit, sorted_input, checksums,
            threads, bloom, pipelined)
        if split_points is not None:
            try:
                _set_split_points(self._lib.sst_builder_set_split_points,
                                  self._handle, split_points)
            except BaseException:
                self.abandon()
                raise


class _Policies(threading.local):
    def __init__(self):
        self.cache = {}


_policies = _Policies()


def policy_handle(policy, shards, split_points=None):
    """The library's policy object for (policy, shards, split_points),
    cached per thread."""
    # Checked before the cache: True would otherwise find the handle of 1.
    count = c_int(shards, "shard count")
    points = None if split_points is None else tuple(
        as_bytes(p, "split point") for p in split_points)
    key = (policy, count, points)
    handle = _policies.cache.get(key)
    if handle is None:
        lib = _native.library()
        err = ctypes.c_void_p()
        ptr = lib.sst_policy_create(_policy_name(policy), count,
                                    ctypes.byref(err))
        if not ptr:
            raise _native.failure(err)
        made = _PolicyHandle(ptr, lib.sst_policy_destroy)
        if points is not None:
            _set_split_points(lib.sst_policy_set_split_points, ptr, points)
        handle = _policies.cache[key] = made
    return handle.ptr


class _PolicyHandle(object):
    """A policy object of the library, destroyed with its handle. The handle
    keeps the library's destroy function: a thread's cache may go at
    interpreter exit, after this module's globals are cleared."""

    def __init__(self, ptr, destroy):
        self.ptr = ptr
        self._destroy = destroy

    def __del__(self):
        self._destroy(self.ptr)


def shard_of(key: BytesLike, shards: int,
             policy: Optional[str] = DEFAULT_POLICY,
             split_points: Optional[Sequence[BytesLike]] = None) -> int:
    """The shard (int) in [0, shards) of `key` (bytes-like) under `policy`
    (str; None is the default; "KeyRangeSharding" with its `split_points`),
    as the shard builders and the merged view compute it."""
    key = as_bytes(key, "key")
    handle = policy_handle(policy, shards, split_points)  # loads the library
    return _native.lib.sst_policy_shard(handle, key, len(key))


def shards_of(keys: Iterable[BytesLike], shards: int,
              policy: Optional[str] = DEFAULT_POLICY,
              split_points: Optional[Sequence[BytesLike]] = None) -> List[int]:
    """shard_of for many keys (bytes-like) in one call (a list of ints)."""
    keys = [as_bytes(k, "key") for k in keys]
    out = (ctypes.c_int32 * len(keys))()
    handle = policy_handle(policy, shards, split_points)  # loads the library
    _native.lib.sst_policy_shard_batch(handle,
                                       b"".join(keys), _offsets(keys),
                                       len(keys), out)
    return list(out)
