"""Loading of libsstable.so and the ctypes declarations of its C interface
(sstable_c.h and the binary-safe sst_ functions of sstable_c_ext.h), and the
two hot calls (lookup, iteration batch) through sstable._speedups when it is
built (a CPython extension; about 1 us less per call than ctypes), else
through ctypes.

The library's log lines go to the Python logger "sstable" (WARNING and
above; INFO lines are dropped), which has a NullHandler: quiet unless the
application configures logging. The reason of a failed call comes back
through the call's error text and ends up in the exception.
"""

import atexit
import ctypes
import importlib.machinery
import importlib.util
import logging
import pickle
import os
import sys
import tempfile
import threading

SSTABLE_LIBRARY_ENV = "SSTABLE_LIBRARY"
# "0" keeps the binding on ctypes alone (sstable._speedups is not loaded).
SSTABLE_SPEEDUPS_ENV = "SSTABLE_SPEEDUPS"
_NAMES = ("libsstable.so", "libsstable.so.1")

logger = logging.getLogger("sstable")
logger.addHandler(logging.NullHandler())


class SSTableError(OSError):
    """A table could not be opened, read or written; the message says why."""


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
        "sst_set_flag": (cb, [s, s, e]),
        "sst_options_create": (p, []), "sst_options_destroy": (None, [p]),
        "sst_options_set_codec": (cb, [p, i, e]),
        "sst_options_set_codec_name": (cb, [p, s, e]),
        "sst_options_set_block_size": (cb, [p, i64, e]),
        "sst_options_set_sorted_input": (cb, [p, cb, e]),
        "sst_options_set_memory_limit": (cb, [p, i64, e]),
        "sst_options_set_block_checksums": (cb, [p, cb, e]),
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


def _unroute_log(loaded):
    """At interpreter exit the callback goes away: lines logged after that
    (by the library's own exit handlers) are dropped, not sent to it."""
    loaded.sst_set_log_handler(None, None, 5)


lib = None
lib_path = None
speedups = None  # the bound sstable._speedups module, when loaded
get = None  # get(table address, key bytes) -> bytes or None
next_batch = None  # next_batch(iterator address, what, n, bytes)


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
            loaded.sst_set_log_handler(
                ctypes.cast(_on_log_line, ctypes.c_void_p), None, 1)
            atexit.register(_unroute_log, loaded)
            lib, lib_path = loaded, path
            _choose_calls(_load_speedups(loaded, path))
            break
        else:
            raise OSError("cannot load libsstable.so (set %s to its path): %s"
                          % (SSTABLE_LIBRARY_ENV, "; ".join(errors)))
    return lib


def _address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


def _load_speedups(loaded, path):
    """sstable._speedups from this package's directory or the library's,
    bound to the functions of `loaded`; None when it is not there, does not
    load (another interpreter's build) or is switched off."""
    if os.environ.get(SSTABLE_SPEEDUPS_ENV, "1") == "0":
        return None
    dirs = [os.path.dirname(os.path.abspath(__file__))]
    if os.path.dirname(path):
        dirs.append(os.path.dirname(os.path.abspath(path)))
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
                logger.debug("not using %s: %s", candidate, e)
                continue
            module.bind(_address(loaded.sst_get_into),
                        _address(loaded.sst_iter_next_batch),
                        _address(loaded.sst_free), SSTableError)
            return module
    return None


def _choose_calls(module):
    global speedups, get, next_batch
    speedups = module
    if module is not None:
        get, next_batch = module.get, module.next_batch
    else:
        get, next_batch = _ctypes_get, _ctypes_next_batch


class _Scratch(threading.local):
    """Per-thread lookup buffer and out-parameters of the ctypes lookup, as
    one tuple: (buffer, its size, value length, error pointer, view)."""

    def __init__(self):
        self.grow(1 << 12)

    def grow(self, size):
        buf = ctypes.create_string_buffer(size)
        self.t = (buf, size, ctypes.c_size_t(), ctypes.c_void_p(),
                  memoryview(buf).cast("B"))


_scratch = _Scratch()


def _ctypes_get(table, key):
    """The value of `key` (bytes) in the table at address `table`, or None;
    SSTableError when the lookup fails."""
    buf, size, length, err, view = _scratch.t
    found = lib.sst_get_into(table, key, len(key), buf, size, length, err)
    if found == 1:
        n = length.value
        if n <= size:
            return view[:n].tobytes()
        _scratch.grow(n)
        return _ctypes_get(table, key)
    if found < 0:
        raise SSTableError(take_error(err))
    return None


_PICKLE = 4


def _ctypes_next_batch(iterator, what, max_entries, max_bytes):
    """(list, reason or None): the next entries of the walk at address
    `iterator` (an empty list at its end) and why it stopped, if it failed.
    """
    count, err = ctypes.c_size_t(), ctypes.c_void_p()
    ptr = lib.sst_iter_next_batch(iterator, what | _PICKLE, max_entries,
                                  max_bytes, count, err)
    reason = take_error(err) if err.value else None
    if not ptr:
        return [], reason
    return load_pickled(ptr), reason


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


def load_pickled(ptr):
    """The list held by a pickled batch (SST_PICKLE); frees the array. The
    stream is written by the library itself: only list, tuple and
    length-prefixed bytes opcodes, whatever bytes the table holds."""
    try:
        n = ctypes.c_uint64.from_address(ptr).value
        return pickle.loads((ctypes.c_char * n).from_address(ptr + 8))
    finally:
        lib.sst_free(ptr)
