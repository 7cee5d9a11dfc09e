"""Python binding of the sstable library, over its C interface (ctypes).

    import sstable

    with sstable.Builder("/tmp/t.sst") as b:       # entries in any order
        b.add(b"banana", b"yellow")
        b.add(b"apple", b"red")
        b.add_metadata(b"owner", b"me")
    with sstable.Table("/tmp/t.sst") as t:
        t.get(b"apple")        # b"red"; None when absent
        t[b"apple"]            # KeyError when absent
        b"apple" in t, len(t)  # membership, entry count
        list(t)                # [(b"apple", b"red"), (b"banana", b"yellow")]
        list(t.items(start=b"b"))
        t.metadata(b"owner")   # b"me"; b"" when absent

Keys and values are bytes. The C interface takes NUL-terminated strings, so
a key (or, for Builder, a value or metadata item) holding a zero byte raises
ValueError before any call; values and keys read back may hold any byte.
Use of a closed table, of an iterator whose table was closed, or of a built
builder raises ValueError. Tables are built with 4096-byte blocks and no
compression (use the `sstable build` tool for other settings).

The shared library is found through the SSTABLE_LIBRARY environment variable
(the path of libsstable.so or of its directory), next to this package, or
through the system's library path. Objects are not thread-safe.
"""

import ctypes
import os
import sys
import tempfile
import weakref

__all__ = ["Table", "Builder", "SSTableError", "library_path"]

_ENV = "SSTABLE_LIBRARY"
_NAMES = ("libsstable.so", "libsstable.so.1")


class SSTableError(OSError):
    """A table could not be opened or written."""


class _ByteArray(ctypes.Structure):
    # data stays a plain pointer: it must be handed back to FreeByteArray.
    _fields_ = [("data", ctypes.c_void_p), ("length", ctypes.c_size_t)]


def _candidates():
    env = os.environ.get(_ENV)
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


def _declare(lib):
    p, s, b = ctypes.c_void_p, ctypes.c_char_p, _ByteArray
    signatures = {
        "OpenSSTable": (p, [s]),
        "CloseSSTable": (None, [p]),
        "FreeByteArray": (None, [b]),
        "SSTableGetValue": (b, [p, s]),
        "GetMetaData": (b, [p, s]),
        "GetEntryCount": (ctypes.c_int, [p]),
        "CreateIterator": (p, [p, s]),
        "IteratorGetKey": (b, [p]),
        "IteratorGetValue": (b, [p]),
        "IteratorHasNext": (ctypes.c_bool, [p]),
        "IteratorNext": (None, [p]),
        "DeleteIterator": (None, [p]),
        "CreateSSTableBuilder": (p, [s]),
        "SetKV": (None, [p, s, s]),
        "SetMetaData": (None, [p, s, s]),
        "BuildSSTable": (None, [p]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_lib = None
_lib_path = None


def _library():
    global _lib, _lib_path
    if _lib is None:
        errors = []
        for path in _candidates():
            try:
                _lib = _declare(_load_quietly(path))
                _lib_path = path
                break
            except OSError as e:
                errors.append("%s: %s" % (path, e))
        else:
            raise OSError("cannot load libsstable.so (set %s to its path): %s"
                          % (_ENV, "; ".join(errors)))
    return _lib


def library_path():
    """Path of the loaded shared library (loads it if needed)."""
    _library()
    return _lib_path


def _c_bytes(data, what):
    """`data` as bytes that the C interface can carry (no zero byte)."""
    if isinstance(data, str) or not isinstance(
            data, (bytes, bytearray, memoryview)):
        raise TypeError("%s must be bytes, not %s" % (what, type(data).__name__))
    data = bytes(data)
    if b"\0" in data:
        raise ValueError("%s contains a zero byte, which the C interface "
                         "cannot pass" % what)
    return data


def _c_path(path):
    path = os.fsencode(path)
    if b"\0" in path:
        raise ValueError("path contains a zero byte")
    return path


def _take(array):
    """Copies a ByteArray into bytes (None for a null array) and frees it."""
    try:
        if not array.data:
            return None
        return ctypes.string_at(array.data, array.length)
    finally:
        _lib.FreeByteArray(array)


class _Items(object):
    """Iterator over (key, value) pairs of a table, in key order."""

    def __init__(self, table, start):
        self._table = table  # keeps the table open while iterating
        self._table_closed = False
        self._handle = _lib.CreateIterator(table._handle, start)

    def __iter__(self):
        return self

    def __next__(self):
        handle = self._handle
        if handle is None:
            if self._table_closed:
                raise ValueError("iterator of a closed table")
            raise StopIteration
        if not _lib.IteratorHasNext(handle):
            self._release()
            raise StopIteration
        key = _take(_lib.IteratorGetKey(handle))
        value = _take(_lib.IteratorGetValue(handle))
        _lib.IteratorNext(handle)
        return key, value

    next = __next__

    def _release(self, table_closed=False):
        if self._handle is not None:
            _lib.DeleteIterator(self._handle)
            self._handle = None
        self._table_closed = table_closed
        self._table = None

    def __del__(self):
        if _lib is not None:
            self._release()


class Table(object):
    """A table file opened for reading. Iterators must not outlive close():
    close() releases them, and using them afterwards raises ValueError."""

    def __init__(self, path):
        lib = _library()
        self._handle = None
        self._iterators = weakref.WeakSet()
        c_path = _c_path(path)
        reason = _unreadable_reason(c_path)
        if reason is None:
            self._handle = lib.OpenSSTable(c_path) or None
            if self._handle is None:
                reason = "not a valid table"
        if reason is not None:
            raise SSTableError("cannot open table %s: %s" % (path, reason))
        self.path = path

    def _checked(self):
        if self._handle is None:
            raise ValueError("operation on a closed table")
        return self._handle

    def get(self, key, default=None):
        """Value of the first entry with `key`, or `default`."""
        key = _c_bytes(key, "key")
        value = _take(_lib.SSTableGetValue(self._checked(), key))
        return default if value is None else value

    def __getitem__(self, key):
        value = self.get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __contains__(self, key):
        return self.get(key) is not None

    def __len__(self):
        return _lib.GetEntryCount(self._checked())

    def items(self, start=b""):
        """(key, value) pairs in key order from the first key >= start."""
        start = _c_bytes(start, "start key")
        self._checked()
        it = _Items(self, start)
        self._iterators.add(it)
        return it

    def __iter__(self):
        return self.items()

    def keys(self, start=b""):
        return (key for key, _ in self.items(start))

    def metadata(self, key):
        """User metadata item `key`; b"" when absent (or empty)."""
        key = _c_bytes(key, "metadata key")
        return _take(_lib.GetMetaData(self._checked(), key))

    def close(self):
        if self._handle is None:
            return
        for it in list(self._iterators):
            it._release(table_closed=True)
        _lib.CloseSSTable(self._handle)
        self._handle = None

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if _lib is not None and getattr(self, "_handle", None) is not None:
            self.close()


class Builder(object):
    """Writes a table at `path` from entries given in any order (kept in
    memory until build()). Leaving a `with` block normally builds the table;
    leaving it through an exception writes nothing (the C interface cannot
    release an unbuilt builder, so its memory stays allocated)."""

    def __init__(self, path):
        lib = _library()
        self._handle = None
        self.path = path
        self._path = _c_path(path)
        if not self._path:
            raise ValueError("empty output path")
        self._handle = lib.CreateSSTableBuilder(self._path)

    def _checked(self):
        if self._handle is None:
            raise ValueError("builder already built (or abandoned)")
        return self._handle

    def add(self, key, value):
        """Adds an entry; equal keys are all kept, in call order."""
        key = _c_bytes(key, "key")
        value = _c_bytes(value, "value")
        _lib.SetKV(self._checked(), key, value)

    def add_metadata(self, key, value):
        """Adds a metadata item; for a repeated key the first value stays."""
        key = _c_bytes(key, "metadata key")
        value = _c_bytes(value, "metadata value")
        _lib.SetMetaData(self._checked(), key, value)

    def build(self):
        """Writes the table. Raises SSTableError when no table was written
        (no entries, or the write failed)."""
        handle = self._checked()
        before = _stat(self._path)
        self._handle = None
        _lib.BuildSSTable(handle)
        after = _stat(self._path)
        if after is None or after == before:
            raise SSTableError("no table was written to %s (no entries, or "
                               "the write failed)" % self.path)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None and self._handle is not None:
            self.build()
        self._handle = None


def _unreadable_reason(path):
    """Why the file at `path` must not reach the library, or None. The
    library ends the process on a data block with a codec number it does
    not know, so such a table is refused here."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            if f.tell() < 60:
                return "not a valid table (shorter than its trailer)"
            f.seek(-60, os.SEEK_END)
            trailer = f.read(60)
    except OSError as e:
        return e.strerror or str(e)
    codec = int.from_bytes(trailer[52:56], "big", signed=True)
    if trailer[:8] == b"TRABLK\"$" and not 0 <= codec <= 4:
        return "unsupported codec number %d" % codec
    return None


def _stat(path):
    """Identity of the file at `path` (a new table replaces it), or None."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_dev, st.st_mtime_ns, st.st_size)
