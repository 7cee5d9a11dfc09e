"""Python binding of the sstable library, over its C interface (ctypes).

    import sstable

    with sstable.Builder("/tmp/t.sst", codec="snappy") as b:  # any order
        b.add(b"banana", b"yellow")
        b.add(b"apple", b"red")
        b.add_metadata(b"owner", b"me")
    with sstable.Table("/tmp/t.sst") as t:     # or "dir/set-*", "a,b", [..]
        t.get(b"apple")        # b"red"; None when absent
        t[b"apple"]            # KeyError when absent
        b"apple" in t, len(t)  # membership, entry count
        list(t)                # [(b"apple", b"red"), (b"banana", b"yellow")]
        list(t.items(start=b"b", stop=b"c", reverse=True))
        t.metadata(b"owner")   # b"me"; b"" when absent
        t.dropped_files        # files a merged view left out (see below)

Keys, values and metadata are any bytes (zero bytes included). A Table may
be one file or a merged view of many: a glob pattern, a comma-separated
list of paths and patterns, or a Python list of them; shard sets are
recognised and each lookup goes to the one shard that can hold the key;
a second file for a shard of one set is left out of the view and listed in
Table.dropped_files.
Iteration fetches entries in batches and raises SSTableError when it stops
on a damaged block. ShardedBuilder writes a whole shard set in one process;
ShardWriter writes one shard of a set (one per worker of a distributed
engine; see sstable.dask). shard_of(key, shards, policy) routes a key as
the merged view does.

Use of a closed table (also from another thread while a call is running:
the table is released when that call returns), of an iterator whose table
was closed, or of a built builder raises ValueError. Failures the library
reports raise SSTableError (an OSError) with its reason: CorruptionError
when a table's bytes are damaged, InvalidArgumentError (also a ValueError)
when it refuses an argument or entry. An integer the library cannot hold
(a shard count of 2**32, a set id of 2**64) raises OverflowError; it is
never truncated. The library's log lines go to the logger "sstable" (quiet
unless logging is configured); set_log_level(logging.ERROR) keeps its
warnings from being built at all.

The shared library is found through the SSTABLE_LIBRARY environment variable
(the path of libsstable.so or of its directory), next to this package, or
through the system's library path.
"""

import ctypes
import itertools
import logging
import os
import weakref
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

from sstable import _native
from sstable._native import (SHARED_CACHE_BYTES, BytesLike, CorruptionError,
                             InvalidArgumentError, PathArg, SSTableError,
                             as_bytes, c_path, decode_batch)

__version__ = "1.0.0"  # the release of pyproject.toml and CMakeLists.txt

__all__ = ["Table", "Builder", "ShardedBuilder", "ShardWriter", "SetFinisher",
           "SetReport", "ShardReport", "SetVersionInfo", "publish", "versions",
           "rollback", "shard_of",
           "shards_of", "shard_path", "new_set_id", "remove_other_shard_counts",
           "set_flag", "get_flag", "set_log_level", "SSTableError", "CorruptionError",
           "InvalidArgumentError", "library_path"]

DEFAULT_POLICY = "FingerprintSharding"
_KEYS, _VALUES, _ENTRIES = 1, 2, 3
_FIRST_BATCH, _MAX_BATCH, _MAX_BATCH_BYTES = 64, 4096, 4 << 20


def library_path() -> str:
    """Path of the loaded shared library (loads it if needed)."""
    _native.library()
    return _native.lib_path


def set_flag(name: str, value: Union[str, int, bool]) -> None:
    """Sets the process-wide configuration flag `name` (str) of the library
    from `value` (str, int or bool) in its text form, e.g.
    set_flag("on_disk_sstable_mmap", True) (read tables through memory maps:
    fastest, but a table file truncated while open ends the process), read
    when a table is opened. ValueError for an unknown flag or a refused
    value. Set flags before other threads use tables.

    Block cache: the binding sets on_disk_sstable_shared_cache_bytes to
    SHARED_CACHE_BYTES (128 MiB) when it loads the library, so all tables of
    the process share one cache of that many bytes of decoded blocks,
    whatever their number. set_flag("on_disk_sstable_shared_cache_bytes",
    n) sets another budget for tables opened afterwards; 0 turns the shared
    cache off, and each table then caches its own
    on_disk_sstable_block_cache blocks (128 by default)."""
    lib = _native.library()
    err = _error()
    if isinstance(value, bool):
        value = "true" if value else "false"
    if not lib.sst_set_flag(str(name).encode(), str(value).encode(),
                            ctypes.byref(err)):
        raise ValueError(_native.take_error(err))  # a refused flag or value


def set_log_level(level: int) -> None:
    """Sets the lowest level (of the logging module: logging.INFO,
    WARNING, the default, ERROR or CRITICAL) of the library's lines that
    reach the logger "sstable". The library does not even build a line
    below it, so a line nobody takes costs nothing (a view of tables
    without a set id warns on every lookup; at ERROR those warnings are
    never built). The logger's own level and handlers still decide what
    becomes of the lines that reach it.
    TypeError when `level` is not an int."""
    if type(level) is not int:
        raise TypeError("a log level is an int (logging.WARNING, ...), not %r"
                        % (level,))
    if level <= logging.INFO:
        severity = 0
    elif level <= logging.WARNING:
        severity = 1
    elif level <= logging.ERROR:
        severity = 2
    else:
        severity = 4  # FATAL ends the process whatever is routed
    _native.library()
    _native.route_log(severity)


def _flag_text(call, name):
    """The text that `call` (sst_get_flag or sst_get_flag_type) returns for
    the flag `name`; ValueError for an unknown flag."""
    err = _error()
    text = call(str(name).encode(), ctypes.byref(err))
    if not text:
        raise ValueError(_native.take_error(err))
    try:
        return ctypes.string_at(text).decode()
    finally:
        _native.lib.sst_free(text)


# A flag's value from its text, by the flag's type, as set_flag takes it.
_FLAG_TYPES = {"bool": lambda text: text == "true", "int32": int,
               "int64": int, "uint64": int, "double": float, "string": str}


def get_flag(name: str) -> Union[str, int, bool, float]:
    """The current value of the process-wide configuration flag `name`
    (str), typed as the flag is: a bool, an int (int32, int64 and uint64
    flags), a float or a str, as set_flag takes it; ValueError for an
    unknown flag."""
    lib = _native.library()
    kind = _flag_text(lib.sst_get_flag_type, name)
    return _FLAG_TYPES[kind](_flag_text(lib.sst_get_flag, name))


class _Handle(object):
    """A C handle released by `free` when the last reference goes: a call
    in flight keeps a reference, so closing from another thread never
    frees a handle under a running call."""
    __slots__ = ("ptr", "_free", "__weakref__")

    def __init__(self, ptr, free):
        self.ptr = ptr
        self._free = free

    def __del__(self):
        if self.ptr and _native.lib is not None:
            self._free(self.ptr)
            self.ptr = None


def _error():
    return ctypes.c_void_p()


def _raise_if(err):
    if err.value:
        raise _native.failure(err)


class _CountError(CorruptionError, TypeError):
    """A table records a negative entry count. Also a TypeError, so that
    list(table) and friends treat the count as unknown and just iterate."""


class _Walk(object):
    """The C iterator of one Python iteration and the batch being handed
    out; close() sets `h` to None and empties `batch`."""
    __slots__ = ("h", "batch", "__weakref__")


class Table(object):
    """A table file, or a merged view of many, opened for reading.

    Table(path, ignore_bad_files=False, mmap=False): `path` is a path (str,
    bytes or os.PathLike), a glob pattern, a comma-separated list of them,
    or a list of them. Keys, values and metadata come back as bytes; keys
    given may be bytes, bytearray or memoryview. Safe to use from many
    threads at once."""

    def __init__(self, path: Union[PathArg, Sequence[PathArg]],
                 ignore_bad_files: bool = False, mmap: bool = False) -> None:
        """Opens `path` (see the class). With ignore_bad_files (bool), shards
        whose set metadata is damaged are read but never routed to. With
        mmap=True every file is mapped read-only (lookups and scans
        then make no system call per block, as LevelDB reads its tables);
        such a file must not be truncated while the table is open, or the
        process is killed by SIGBUS. With mmap=False blocks are read with
        positional reads, unless set_flag("on_disk_sstable_mmap", True)
        maps every table of the process."""
        lib = _native.library()
        self._h = None
        self._walks = weakref.WeakSet()
        err = _error()
        if isinstance(path, (list, tuple)):
            patterns = [c_path(p) for p in path]
            array = (ctypes.c_char_p * len(patterns))(*patterns)
            open_list = lib.sst_open_list_mapped if mmap else lib.sst_open_list
            ptr = open_list(array, len(patterns), ignore_bad_files,
                            ctypes.byref(err))
        else:
            open_one = lib.sst_open_mapped if mmap else lib.sst_open
            ptr = open_one(c_path(path), ignore_bad_files, ctypes.byref(err))
        if not ptr:
            raise _native.failure(err)
        self._h = _Handle(ptr, lib.sst_close)
        self.path = path

    def _checked(self):
        h = self._h
        if h is None:
            raise ValueError("operation on a closed table")
        return h

    def get(self, key: BytesLike, default: Any = None) -> Optional[bytes]:
        """Value (bytes) of the first entry with `key` (bytes, bytearray or
        memoryview), or `default` when there is none."""
        h = self._h  # keeps the handle alive through the call
        if h is None:
            raise ValueError("operation on a closed table")
        if type(key) is not bytes:
            key = as_bytes(key, "key")
        value = _native.get(h.ptr, key)
        return default if value is None else value

    def __getitem__(self, key: BytesLike) -> bytes:
        """table[key]: the value (bytes) of `key`; KeyError when absent."""
        value = self.get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __contains__(self, key: BytesLike) -> bool:
        """`key in table`: whether an entry has `key` (bytes-like)."""
        return self.get(key) is not None

    def __len__(self) -> int:
        """Number of entries (of every table of a merged view);
        CorruptionError when a table records a negative count."""
        err, h = _error(), self._checked()  # h lives through the call
        count = _native.lib.sst_entry_count(h.ptr, ctypes.byref(err))
        if count < 0:
            raise _CountError(_native.take_error(err))
        return count

    def _walk(self, what, start, stop, reverse):
        start = as_bytes(start, "start key")
        stop = None if stop is None else as_bytes(stop, "stop key")
        err, h = _error(), self._checked()  # h lives through the call
        ptr = _native.lib.sst_iter_create(
            h.ptr, bool(reverse), start, len(start), stop,
            0 if stop is None else len(stop), ctypes.byref(err))
        if not ptr:
            raise _native.failure(err)
        walk = _Walk()
        walk.h = _Handle(ptr, _native.lib.sst_iter_destroy)
        walk.batch = []
        self._walks.add(walk)
        # Entries are handed out by chain's C loop over each batch list;
        # close() empties the current list, so the next entry comes from
        # _batches, which raises ValueError.
        return itertools.chain.from_iterable(_batches(self, walk, what))

    def items(self, start: BytesLike = b"", stop: Optional[BytesLike] = None,
              reverse: bool = False) -> Iterator[Tuple[bytes, bytes]]:
        """(key, value) pairs of bytes with start <= key < stop (both
        bytes-like) (stop None: no
        bound) in key order, or in reverse key order. A reverse walk starts
        at the last key below stop, found by one index search (at the last
        entry when stop is None)."""
        return self._walk(_ENTRIES, start, stop, reverse)

    def keys(self, start: BytesLike = b"", stop: Optional[BytesLike] = None,
             reverse: bool = False) -> Iterator[bytes]:
        """The keys (bytes) that items() would give, in its order."""
        return self._walk(_KEYS, start, stop, reverse)

    def values(self, start: BytesLike = b"",
               stop: Optional[BytesLike] = None,
               reverse: bool = False) -> Iterator[bytes]:
        """The values (bytes) that items() would give, in its order."""
        return self._walk(_VALUES, start, stop, reverse)

    def __iter__(self) -> Iterator[Tuple[bytes, bytes]]:
        """Every (key, value) pair in key order, as items()."""
        return self.items()

    def metadata(self, key: BytesLike) -> bytes:
        """User metadata item `key` (bytes-like) as bytes; b"" when absent
        (or empty)."""
        key = as_bytes(key, "metadata key")
        value, length, err = ctypes.c_void_p(), ctypes.c_size_t(), _error()
        h = self._checked()  # lives through the call
        if not _native.lib.sst_metadata(h.ptr, key, len(key),
                                        ctypes.byref(value),
                                        ctypes.byref(length),
                                        ctypes.byref(err)):
            _raise_if(err)
            return b""
        try:
            return ctypes.string_at(value.value, length.value)
        finally:
            _native.lib.sst_free(value.value)

    def metadata_items(self) -> List[Tuple[bytes, bytes]]:
        """Every user metadata item as (key, value) pairs of bytes, in file
        order (of every table of a merged view, in load order)."""
        count, err, h = ctypes.c_size_t(), _error(), self._checked()
        ptr = _native.lib.sst_metadata_all(h.ptr,
                                           ctypes.byref(count),
                                           ctypes.byref(err))
        _raise_if(err)
        return decode_batch(ptr, count.value, 2) if ptr else []

    @property
    def dropped_files(self) -> List[str]:
        """Paths (str) of the files the merged view dropped when it was opened:
        a second file for a shard that an earlier file of the same set
        holds is neither read nor looked up. [] for a single table."""
        return self._path_list(_native.lib.sst_dropped_files)

    @property
    def paths(self) -> List[str]:
        """Paths (str) of the table files read: the one file, or every
        table a merged view kept, in load order."""
        return self._path_list(_native.lib.sst_table_paths)

    def _path_list(self, call) -> List[str]:
        # `call` is one of the C calls that hand back NUL-joined paths.
        names, length = ctypes.c_void_p(), ctypes.c_size_t()
        err, h = _error(), self._checked()  # h lives through the call
        count = call(h.ptr, ctypes.byref(names), ctypes.byref(length),
                     ctypes.byref(err))
        if count < 0:
            raise _native.failure(err)
        if not names.value:
            return []
        try:
            joined = ctypes.string_at(names.value, length.value)
        finally:
            _native.lib.sst_free(names.value)
        return [os.fsdecode(p) for p in joined.split(b"\0")[:count]]

    def cut_keys(self, parts: int) -> List[bytes]:
        """Up to parts - 1 ascending, distinct keys (bytes) at data-block
        boundaries that cut a single table into `parts` runs of about equal
        block counts ([] for a merged view): reading [key i-1, key i) for
        each run reads each block once."""
        count, err, h = ctypes.c_size_t(), _error(), self._checked()
        ptr = _native.lib.sst_table_cut_keys(h.ptr, max(0, int(parts)),
                                             ctypes.byref(count),
                                             ctypes.byref(err))
        if not ptr and err.value:
            raise _native.failure(err)
        return _native.take_items(ptr, count.value)

    @property
    def split_points(self) -> Optional[List[bytes]]:
        """The split points (a list of bytes) of the key-range set this
        table is a shard of or a view over (policy "KeyRangeSharding"), or
        None for any other table."""
        count, err, h = ctypes.c_size_t(), _error(), self._checked()
        ptr = _native.lib.sst_table_split_points(h.ptr, ctypes.byref(count),
                                                 ctypes.byref(err))
        if err.value:
            if _native.lib.sst_last_error_code() == 2:  # SST_CORRUPTION
                raise _native.failure(err)
            _native.take_error(err)
            return None
        return _native.take_items(ptr, count.value)

    def close(self) -> None:
        """Releases the table; its iterators raise ValueError afterwards."""
        for walk in list(self._walks):
            walk.h = None
            walk.batch.clear()
        self._h = None

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._h is None

    def __enter__(self) -> "Table":
        """The table itself, closed when the `with` block ends."""
        return self

    def __exit__(self, *exc: Any) -> None:
        """Closes the table."""
        self.close()


def _fetch(walk, what, size):
    """One batch from the walk: (list, (code, reason) or None), the code
    taken right after the call that failed."""
    h = walk.h
    if h is None:
        raise ValueError("iterator of a closed table")
    batch, reason = _native.next_batch(h.ptr, what, size, _MAX_BATCH_BYTES)
    if reason is None:
        return batch, None
    return batch, (_native.lib.sst_last_error_code(), reason)


def _walk_status(walk):
    """(code, reason) when the walk has met a failure, else None."""
    h, err = walk.h, _error()
    if h is None:
        raise ValueError("iterator of a closed table")
    if _native.lib.sst_iter_status(h.ptr, ctypes.byref(err)):
        return None
    code = _native.lib.sst_last_error_code()
    return code, _native.take_error(err)


def _batches(table, walk, what):
    """Generator of the walk's batches (lists), growing in size. Holds the
    table so that an unreferenced table stays open while iterated. A walk
    ends either with its last entry (the iterator's status then says it met
    no failure) or with the failure, raised."""
    size = _FIRST_BATCH
    while True:
        batch, failed = _fetch(walk, what, size)  # ValueError once closed
        walk.batch, fetched = batch, len(batch)
        yield batch
        if failed is None and fetched == 0:
            failed = _walk_status(walk)
        if failed is not None:
            raise _native.error_for(failed[0], "iteration of %s stopped: %s"
                                    % (table.path, failed[1]))
        if fetched == 0:
            walk.h = None
            return
        size = min(size * 4, _MAX_BATCH)


from sstable._builders import (Builder, SetReport, ShardedBuilder,  # noqa
                               ShardReport, ShardWriter, shard_of, shard_path,
                               shards_of)
from sstable._sets import (SetFinisher, SetVersionInfo, publish,  # noqa
                           rollback, versions, new_set_id,
                           remove_other_shard_counts)
