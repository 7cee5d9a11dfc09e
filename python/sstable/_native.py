"""Loading of libsstable.so and the ctypes declarations of its C interface
(sstable_c.h and the binary-safe sst_ functions of sstable_c_ext.h) for the
cold calls, and of sstable._speedups, the CPython extension that makes every
call per entry or per lookup (lookups, iteration batches, entries handed to
builders; a call through it costs far less than through ctypes). The
extension is built with
the package for its interpreter and is required.

The library's log lines go to the Python logger "sstable" (WARNING and
above unless sstable.set_log_level says otherwise; INFO lines are dropped),
which has a NullHandler: quiet unless the application configures logging. The reason of a failed call comes back
through the call's error text and ends up in the exception.
"""

import atexit
import ctypes
import importlib.machinery
import importlib.util
import logging
import operator
import os
import sys
import tempfile
from typing import Union

# Argument types of the binding: keys, values and metadata may be any of
# these; paths are str, bytes or os.PathLike.
BytesLike = Union[bytes, bytearray, memoryview]
PathArg = Union[str, bytes, os.PathLike]

SSTABLE_LIBRARY_ENV = "SSTABLE_LIBRARY"
_NAMES = ("libsstable.so", "libsstable.so.1")

logger = logging.getLogger("sstable")
logger.addHandler(logging.NullHandler())


class SSTableError(OSError):
    """A table could not be opened, read or written; the message says why."""


class CorruptionError(SSTableError):
    """A table's bytes are damaged: a trailer, index or block that does not
    parse, or a block whose checksum does not match."""


class InvalidArgumentError(SSTableError, ValueError):
    """The library refused an argument or an entry (misuse: a key of
    another shard, an empty entry in packed data, a bad option value). A
    ValueError, and an SSTableError like every failure the library reports
    (as io.UnsupportedOperation is both an OSError and a ValueError)."""


# The library's failure codes (SST_* of sstable_c_ext.h).
OK, NOT_FOUND, CORRUPTION, INVALID_ARGUMENT, IO_ERROR = 0, 1, 2, 4, 5


def error_for(code, reason):
    """The exception for a failure of the library with SST_* `code`:
    CorruptionError for damaged data, InvalidArgumentError (a ValueError)
    for misuse, else SSTableError."""
    if code == CORRUPTION:
        return CorruptionError(reason)
    if code == INVALID_ARGUMENT:
        return InvalidArgumentError(reason)
    return SSTableError(reason)


class ByteArray(ctypes.Structure):
    # data stays a plain pointer: it must be handed back to FreeByteArray.
    _fields_ = [("data", ctypes.c_void_p), ("length", ctypes.c_size_t)]


def _candidates():
    env = os.environ.get(SSTABLE_LIBRARY_ENV)
    if env:
        if os.path.isdir(env):
            return [os.path.join(env, n) for n in _NAMES]
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    dirs = [here]
    # Installed layout: <prefix>/lib/python3/dist-packages/sstable.
    for _ in range(3):
        here = os.path.dirname(here)
        dirs.append(here)
    paths = [os.path.join(d, n) for d in dirs for n in _NAMES]
    return [p for p in paths if os.path.exists(p)] + ["libsstable.so.1"]


def _load_quietly(path):
    """Loads the library, keeping its load-time INFO log lines (class
    registration) off standard error; other lines are passed on."""
    try:
        sys.stderr.flush()
        saved = os.dup(2)
    except (OSError, ValueError, AttributeError):
        return ctypes.CDLL(path)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 2)
        try:
            lib = ctypes.CDLL(path)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        for line in capture.read().decode("utf-8", "replace").splitlines():
            if ":INFO:" not in line:
                sys.stderr.write(line + "\n")
    return lib


def _signatures():
    p, s, b = ctypes.c_void_p, ctypes.c_char_p, ByteArray
    z, i64, cb = ctypes.c_size_t, ctypes.c_int64, ctypes.c_bool
    i, e = ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    pz, pu = ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p
    return {
        # The sixteen functions of sstable_c.h.
        "OpenSSTable": (p, [s]), "CloseSSTable": (None, [p]),
        "FreeByteArray": (None, [b]), "SSTableGetValue": (b, [p, s]),
        "GetMetaData": (b, [p, s]), "GetEntryCount": (i, [p]),
        "CreateIterator": (p, [p, s]), "IteratorGetKey": (b, [p]),
        "IteratorGetValue": (b, [p]), "IteratorHasNext": (cb, [p]),
        "IteratorNext": (None, [p]), "DeleteIterator": (None, [p]),
        "CreateSSTableBuilder": (p, [s]), "SetKV": (None, [p, s, s]),
        "SetMetaData": (None, [p, s, s]), "BuildSSTable": (None, [p]),
        # sstable_c_ext.h.
        "sst_free": (None, [p]),
        "sst_last_error_code": (i, []),
        "sst_set_log_handler": (None, [p, p, i]),
        "sst_open": (p, [s, cb, e]),
        "sst_open_list": (p, [ctypes.POINTER(s), z, cb, e]),
        "sst_open_mapped": (p, [s, cb, e]),
        "sst_open_list_mapped": (p, [ctypes.POINTER(s), z, cb, e]),
        "sst_close": (None, [p]),
        "sst_get_into": (i, [p, s, z, p, z, pz, e]),
        "sst_entry_count": (i64, [p, e]),
        "sst_metadata": (cb, [p, s, z, e, pz, e]),
        "sst_metadata_all": (p, [p, pz, e]),
        "sst_dropped_files": (i64, [p, e, pz, e]),
        "sst_iter_create": (p, [p, cb, s, z, s, z, e]),
        "sst_iter_destroy": (None, [p]),
        "sst_iter_next_batch": (p, [p, i, z, z, pz, e]),
        "sst_iter_status": (cb, [p, e]),
        "sst_set_flag": (cb, [s, s, e]),
        "sst_get_flag": (p, [s, e]),
        "sst_get_flag_type": (p, [s, e]),
        "sst_options_create": (p, []), "sst_options_destroy": (None, [p]),
        "sst_options_set_codec": (cb, [p, i, e]),
        "sst_options_set_codec_name": (cb, [p, s, e]),
        "sst_options_set_block_size": (cb, [p, i64, e]),
        "sst_options_set_sorted_input": (cb, [p, cb, e]),
        "sst_options_set_memory_limit": (cb, [p, i64, e]),
        "sst_options_set_block_checksums": (cb, [p, cb, e]),
        "sst_options_set_threads": (cb, [p, i, e]),
        "sst_options_set_pipelined_compression": (cb, [p, cb, e]),
        "sst_options_set_bloom": (cb, [p, cb, e]),
        "sst_builder_create": (p, [s, p, e]),
        "sst_builder_create_sharded": (p, [s, i, s, p, e]),
        "sst_builder_create_shard": (p, [s, i, i, i64, s, p, e]),
        "sst_builder_destroy": (None, [p]),
        "sst_builder_add": (cb, [p, s, z, s, z, e]),
        "sst_builder_add_batch": (cb, [p, s, pu, z, e]),
        "sst_builder_add_packed": (cb, [p, s, z, pu, z, e]),
        "sst_builder_add_metadata": (cb, [p, s, z, s, z, e]),
        "sst_builder_finish": (cb, [p, e]),
        "sst_builder_count": (i64, [p]),
        "sst_new_set_id": (i64, [s]),
        "sst_shard_path": (z, [s, i, i, p, z]),
        "sst_remove_other_shard_counts": (i64, [s, i, e]),
        "sst_policy_create": (p, [s, i, e]),
        "sst_policy_destroy": (None, [p]),
        "sst_policy_shard": (i, [p, s, z]),
        "sst_policy_shard_batch": (cb, [p, s, pu, z, pu]),
        "sst_policy_reads_hexadecimal": (cb, [p]),
        "sst_policy_count_non_hexadecimal": (i64, [p, s, pu, z, pz]),
        "sst_policy_set_split_points": (cb, [p, s, pu, z, e]),
        "sst_builder_set_split_points": (cb, [p, s, pu, z, e]),
        "sst_builder_split_points": (p, [p, pz, e]),
        "sst_table_paths": (i64, [p, e, pz, e]),
        "sst_table_cut_keys": (p, [p, z, pz, e]),
        "sst_table_split_points": (p, [p, pz, e]),
        "sst_published_set_files": (i64, [s, e, pz, e]),
        "sst_builder_set_report": (p, [p]),
        "sst_set_report_shards": (i, [p]),
        "sst_set_report_shard": (i, [p, i, pu, pu]),
        "sst_set_report_removed_count": (z, [p]),
        "sst_set_report_removed": (s, [p, z]),
        "sst_set_report_kept_count": (z, [p]),
        "sst_set_report_kept": (s, [p, z]),
        "sst_set_finisher_create": (p, [s, i, s, e]),
        "sst_set_finisher_staging_path": (z, [p, p, z]),
        "sst_set_finisher_finish": (cb, [p, i64, s, pu, e]),
        "sst_set_finisher_report": (p, [p]),
        "sst_set_finisher_destroy": (None, [p]),
        "sst_options_set_publish": (cb, [p, cb, i, e]),
        "sst_set_report_version": (i64, [p]),
        "sst_set_report_shard_path": (s, [p, i]),
        "sst_set_finisher_publish": (cb, [p, i64, s, pu, i, e]),
        "sst_publish_files": (i64, [s, p, z, i, e]),
        "sst_set_versions": (p, [s, pz, e]),
        "sst_set_rollback": (i64, [s, i64, e]),
        "sst_verify_published": (cb, [s, e]),
    }


def _declare(lib):
    for name, (restype, argtypes) in _signatures().items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_LEVELS = {0: logging.INFO, 1: logging.WARNING, 2: logging.ERROR,
           3: logging.ERROR}
LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int,
                          ctypes.c_void_p, ctypes.c_size_t)


@LOG_FN
def _on_log_line(_arg, severity, text, length):
    try:
        line = ctypes.string_at(text, length).decode("utf-8", "replace")
        logger.log(_LEVELS.get(severity, logging.ERROR), "%s", line)
    except Exception:  # a log line must never break the library's call
        pass


# The library's lowest severity that reaches the logger "sstable" (0 INFO,
# 1 WARNING, 2 ERROR, 4 none but FATAL); the library builds no line below
# it.
log_severity = 1


def route_log(severity):
    """Routes the library's lines of `severity` and above to the logger."""
    global log_severity
    log_severity = severity
    if lib is not None:
        lib.sst_set_log_handler(ctypes.cast(_on_log_line, ctypes.c_void_p),
                                None, severity)


def _unroute_log(loaded):
    """At interpreter exit the callback goes away: lines logged after that
    (by the library's own exit handlers) are dropped, not sent to it."""
    loaded.sst_set_log_handler(None, None, 5)


lib = None
lib_path = None
speedups = None  # the bound sstable._speedups module
# The block cache budget all tables of the process share (the flag
# on_disk_sstable_shared_cache_bytes), set when the library is loaded: memory
# then stays the same whatever the number of tables open (a shard set of
# thousands). 128 MiB, four times the sstable tool's: a long-lived process
# looks keys up again and again, and every miss pays a positional read
# (a system call) where a mapped engine pays none, so the cache should hold
# the decoded blocks of a table of about a million entries (a 60 MB file).
# It is a bound, not an allocation: a process holds what it has read.
SHARED_CACHE_BYTES = 128 << 20
get = None  # get(table address, key bytes) -> bytes or None
next_batch = None  # next_batch(iterator address, what, n, bytes)
add_batch = None  # add_batch(builder address, [key, value, ...])
add_packed = None  # add_packed(builder address, data, array('Q') offsets)


def library():
    """The loaded library (loads it on first use)."""
    global lib, lib_path
    if lib is None:
        errors = []
        for path in _candidates():
            try:
                loaded = _declare(_load_quietly(path))
            except (OSError, AttributeError) as e:
                errors.append("%s: %s" % (path, e))
                continue
            _bind_calls(_load_speedups(loaded, path))
            # Before any table is opened: tables read the flag when opened.
            loaded.sst_set_flag(b"on_disk_sstable_shared_cache_bytes",
                                str(SHARED_CACHE_BYTES).encode(), None)
            lib, lib_path = loaded, path
            route_log(log_severity)
            atexit.register(_unroute_log, loaded)
            break
        else:
            raise OSError("cannot load libsstable.so (set %s to its path): %s"
                          % (SSTABLE_LIBRARY_ENV, "; ".join(errors)))
    return lib


def _address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


def _load_speedups(loaded, path):
    """sstable._speedups from this package's directory or the library's,
    bound to the functions of `loaded`; OSError when it is not there or
    does not load (built for another interpreter)."""
    dirs = [os.path.dirname(os.path.abspath(__file__))]
    if os.path.dirname(path):
        dirs.append(os.path.dirname(os.path.abspath(path)))
    errors = []
    for d in dirs:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = os.path.join(d, "_speedups" + suffix)
            if not os.path.exists(candidate):
                continue
            try:
                spec = importlib.util.spec_from_file_location(
                    "sstable._speedups", candidate)
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
            except ImportError as e:
                errors.append("%s: %s" % (candidate, e))
                continue
            module.bind(*[_address(getattr(loaded, name)) for name in (
                "sst_get_into", "sst_iter_next_batch", "sst_free",
                "sst_last_error_code", "sst_builder_add_batch",
                "sst_builder_add_packed", "sst_policy_shard_batch")],
                error_for)
            return module
    raise OSError("the extension sstable._speedups for this interpreter "
                  "(%s) is not in %s; build the package with it: %s"
                  % (importlib.machinery.EXTENSION_SUFFIXES[0],
                     " or ".join(dirs), "; ".join(errors) or "no such file"))


def _bind_calls(module):
    global speedups, get, next_batch, add_batch, add_packed
    speedups = module
    get, next_batch = module.get, module.next_batch
    add_batch, add_packed = module.add_batch, module.add_packed


def failure(err, prefix=""):
    """The exception for the failed call that set the reason pointer `err`
    (frees it): its class from the calling thread's last error code, its
    message `prefix` and the reason. Call it right after the failed call."""
    code = lib.sst_last_error_code()
    return error_for(code, prefix + take_error(err))


def c_int(value, what, bits=32):
    """`value` (an integer) as a C signed integer of `bits` bits: TypeError
    for what is not an integer (a bool included), OverflowError when it
    does not fit (a value is never truncated)."""
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % what)
    number = operator.index(value)
    limit = 1 << (bits - 1)
    if not -limit <= number < limit:
        raise OverflowError("%s %d does not fit a %d-bit signed integer"
                            % (what, number, bits))
    return number


def take_items(ptr, count):
    """The `count` items of a batch of one item per entry that an sst_
    call handed out at `ptr` (count + 1 uint64 offsets from its start, then
    the bytes), as a list of bytes; frees the batch."""
    if not ptr:
        return []
    try:
        offsets = (ctypes.c_uint64 * (count + 1)).from_address(ptr)
        return [ctypes.string_at(ptr + offsets[i], offsets[i + 1] - offsets[i])
                for i in range(count)]
    finally:
        lib.sst_free(ptr)


def take_error(err):
    """The text of a reason pointer set by a failed call (and frees it)."""
    if not err.value:
        return "unknown failure"
    try:
        return ctypes.string_at(err.value).decode("utf-8", "replace")
    finally:
        lib.sst_free(err.value)
        err.value = None


def as_bytes(data, what):
    """`data` as bytes: bytes, bytearray or memoryview (not str)."""
    if type(data) is bytes:
        return data
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError("%s must be bytes, not %s" % (what, type(data).__name__))


def c_path(path):
    """A path (str, bytes or os.PathLike) as bytes without a zero byte."""
    path = os.fsencode(path)
    if b"\0" in path:
        raise ValueError("path contains a zero byte")
    return path


def decode_batch(ptr, count, per_entry):
    """The items of a batch array as a list of (key, value) tuples
    (per_entry 2) or of bytes (per_entry 1); frees the array."""
    n = count * per_entry
    try:
        total = ctypes.c_uint64.from_address(ptr + 8 * n).value
        raw = ctypes.string_at(ptr, total)
    finally:
        lib.sst_free(ptr)
    o = memoryview(raw)[:8 * (n + 1)].cast("Q").tolist()
    if per_entry == 1:
        return [raw[a:b] for a, b in zip(o, o[1:])]
    return [(raw[a:b], raw[b:c])
            for a, b, c in zip(o[0:n:2], o[1:n:2], o[2::2])]
