"""Shard sets as units of the Python binding: finishing a set whose shards
were written elsewhere, publication under a name with kept versions and
rollback, and the names of a set's shard files."""

import ctypes
import os
from typing import Any, List, NamedTuple, Optional, Sequence

from sstable import _native
from sstable._builders import (DEFAULT_POLICY, SetReport, _output_path,
                               _policy_name, _set_report)
from sstable._native import PathArg, c_int, c_path

class SetFinisher(object):
    """Finishes a shard set at `path` of `shards` (int) shards whose shards
    are written elsewhere, as the workers of a distributed engine write
    them: it holds the set's lock while it lives (another build of the set
    fails at once: SSTableError), and each shard i is written by
    ShardWriter(self.staging_path, i, shards, set_id, policy), hidden
    beside the set. finish() checks every staged shard and only then puts
    them all in place under their shard names, removing the files of
    earlier sets; a failure leaves the earlier set as it was. close() (or
    leaving a `with` block) removes unfinished staged shards and releases
    the lock. `staging_path` (str) takes over the staging path of an
    earlier finisher of the set whose shards were written while no
    finisher held the lock."""

    def __init__(self, path: PathArg, shards: int,
                 staging_path: Optional[PathArg] = None) -> None:
        lib = _native.library()
        self.path = path
        self.shards = c_int(shards, "shard count")
        self.report = None
        err = ctypes.c_void_p()
        self._handle = lib.sst_set_finisher_create(
            _output_path(path), self.shards,
            None if staging_path is None else c_path(staging_path),
            ctypes.byref(err))
        if not self._handle:
            raise _native.failure(err)
        self._lib = lib
        size = lib.sst_set_finisher_staging_path(self._handle, None, 0) + 1
        out = ctypes.create_string_buffer(size)
        lib.sst_set_finisher_staging_path(self._handle, out, size)
        self.staging_path = os.fsdecode(out.value)

    def finish(self, set_id: int, policy: Optional[str] = DEFAULT_POLICY,
               entries: Optional[List[int]] = None, publish: bool = False,
               keep_versions: int = 2) -> SetReport:
        """Puts the staged shards of set `set_id` (int) and `policy` in
        place; `entries` lists the entries each shard's writer added (0:
        none, no file; -1 or None: unknown). With `publish` the set is
        published under the path as its next version instead, keeping the
        newest `keep_versions` (see publish()). Returns the SetReport;
        SSTableError when a shard is missing, foreign or short."""
        if self._handle is None:
            raise ValueError("finisher already closed")
        counts = None
        if entries is not None:
            if len(entries) != self.shards:
                raise ValueError("entries must list %d shards, not %d"
                                 % (self.shards, len(entries)))
            counts = (ctypes.c_int64 * self.shards)(*entries)
        err = ctypes.c_void_p()
        if publish:
            ok = self._lib.sst_set_finisher_publish(
                self._handle, c_int(set_id, "set id", 64),
                _policy_name(policy), counts,
                c_int(keep_versions, "keep_versions"), ctypes.byref(err))
        else:
            ok = self._lib.sst_set_finisher_finish(
                self._handle, c_int(set_id, "set id", 64),
                _policy_name(policy), counts, ctypes.byref(err))
        error = None if ok else _native.failure(err)
        self.report = _set_report(
            self._lib, self._lib.sst_set_finisher_report(self._handle))
        if error is not None:
            raise error
        return self.report

    def close(self) -> None:
        """Removes unfinished staged shards and releases the lock."""
        handle, self._handle = self._handle, None
        if handle is not None and _native.lib is not None:
            self._lib.sst_set_finisher_destroy(handle)

    def __enter__(self) -> "SetFinisher":
        """The finisher itself; see __exit__."""
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        """Closes the finisher (close)."""
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


class SetVersionInfo(NamedTuple):
    """One kept version of a published set: its number, set id,
    publication time (milliseconds since the epoch), shard count, entries,
    bytes, and whether the name names it now (ints, current a bool)."""
    version: int
    set_id: int
    time_ms: int
    shards: int
    entries: int
    bytes: int
    current: bool


class _VersionInfo(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int64), ("set_id", ctypes.c_int64),
                ("time_ms", ctypes.c_int64), ("shards", ctypes.c_int64),
                ("entries", ctypes.c_int64), ("bytes", ctypes.c_int64),
                ("current", ctypes.c_int32)]


def publish(name: PathArg, files: Sequence[PathArg],
            keep_versions: int = 2) -> int:
    """Publishes the existing shard files `files` of one complete set
    (every shard 0 to N-1 once, one set id, policy and count, as
    ShardWriter writes them) as the next version of the set `name`: the
    version's shards are hard links name.vNNNNN-00000-of-0000N ... to the
    files, its manifest name.vNNNNN, and `name` switches to it in one
    rename, so that Table(name) reads one whole version. The newest
    `keep_versions` versions are kept. Returns the version (int);
    SSTableError for an incomplete or mixed set."""
    paths = [c_path(f) for f in files]
    array_type = ctypes.c_char_p * len(paths)
    err = ctypes.c_void_p()
    version = _native.library().sst_publish_files(
        _output_path(name), array_type(*paths), len(paths),
        c_int(keep_versions, "keep_versions"), ctypes.byref(err))
    if version < 0:
        raise _native.failure(err)
    return version


def versions(name: PathArg) -> List[SetVersionInfo]:
    """The kept versions (SetVersionInfo) of the set published under
    `name`, oldest first; SSTableError when nothing is published there."""
    lib = _native.library()
    count, err = ctypes.c_size_t(), ctypes.c_void_p()
    ptr = lib.sst_set_versions(c_path(name), ctypes.byref(count),
                               ctypes.byref(err))
    if not ptr:
        raise _native.failure(err)
    try:
        items = ctypes.cast(ptr, ctypes.POINTER(_VersionInfo))
        return [SetVersionInfo(i.version, i.set_id, i.time_ms, i.shards,
                               i.entries, i.bytes, bool(i.current))
                for i in (items[k] for k in range(count.value))]
    finally:
        lib.sst_free(ptr)


def rollback(name: PathArg, version: Optional[int] = None) -> int:
    """Switches the published set `name` back to the kept `version` (None:
    the newest one older than the current) in one rename; returns the
    version now published. SSTableError when it is not kept or a file of
    it is missing, of another size, foreign or of another hash."""
    err = ctypes.c_void_p()
    now = _native.library().sst_set_rollback(
        c_path(name), 0 if version is None else c_int(version, "version", 64),
        ctypes.byref(err))
    if now < 0:
        raise _native.failure(err)
    return now


def remove_other_shard_counts(path: PathArg, shards: int) -> int:
    """Removes the files that earlier sets of another shard count left
    under `path` (path-?????-of-????? named as shard_path names them, with
    a count other than `shards`, which must lie between 1 and 99999), when
    they are tables of a set, a WARNING line on the logger "sstable" each;
    any other file of that name is named in a WARNING line and kept.
    Returns how many were removed. SSTableError when one of them stays."""
    err = ctypes.c_void_p()
    removed = _native.library().sst_remove_other_shard_counts(
        c_path(path), c_int(shards, "shard count"), ctypes.byref(err))
    if removed < 0:
        raise _native.failure(err)
    return removed


def new_set_id(path: PathArg) -> int:
    """A fresh set id (int, signed 64-bit) for a set written at `path`
    (fingerprint of the path and the current time in milliseconds)."""
    return _native.library().sst_new_set_id(c_path(path))
