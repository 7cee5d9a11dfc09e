"""Tests of sstable._speedups, the extension every per-entry call of the
binding goes through: lookups and batches against a model, batch limits,
misuse, builders handing entries over through it, and a package without it
refusing to load."""

import array
import itertools
import os
import subprocess
import sys

import pytest

import sstable


@pytest.fixture
def native():
    """sstable._native with the library and its extension loaded."""
    from sstable import _native
    _native.library()
    assert _native.speedups is not None
    return _native


def test_lookups_and_batches_against_a_model(path_in, native,
                                            random_entries):
    fast = native.speedups
    # Values around the extension's first buffer (1024 bytes).
    entries = sorted(random_entries(7, 300) + [
        (b"v%05d" % n, bytes(range(256)) * (n // 256) + b"x" * (n % 256))
        for n in (0, 1023, 1024, 1025, 70000)])
    with sstable.Builder(path_in("f.sst"), block_size=1 << 12) as b:
        for k, v in entries:
            b.add(k, v)
    with sstable.Table(path_in("f.sst")) as t:
        ptr = t._h.ptr
        for k, v in entries:
            assert v == fast.get(ptr, k)
        for absent in (b"", b"\xff" * 20, b"\x00" * 13):  # keys: 1-12 bytes
            assert fast.get(ptr, absent) is None
        for what in (1, 2, 3):
            want = entries[:50]
            if what != 3:
                want = [e[what - 1] for e in want]
            it = iterator(native, ptr)
            try:
                assert (want, None) == fast.next_batch(it, what, 50, 1 << 20)
            finally:
                native.lib.sst_iter_destroy(it)


@pytest.mark.parametrize("what", (1, 2, 3))
def test_batches_with_counts_no_array_could_hold(path_in, native,
                                                random_entries, what):
    # Counts whose offsets overflow a size: each walk is still whole, in
    # batches bounded by max_bytes.
    entries = sorted(random_entries(9, 400))
    with sstable.Builder(path_in("h.sst"), block_size=1 << 10) as b:
        for k, v in entries:
            b.add(k, v)
    top = 2 ** 63 - 1
    with sstable.Table(path_in("h.sst")) as t:
        for count, max_bytes in itertools.product(
                (None, 2 ** 63, 2 ** 61, 2 ** 40),
                (1 << 20, 300, 2 ** 63 - 1)):
            want = entries if what == 3 else [e[what - 1] for e in entries]
            it, got = iterator(native, t._h.ptr), []
            try:
                while True:
                    batch, reason = native.speedups.next_batch(
                        it, what, min(count or top, top), max_bytes)
                    assert reason is None
                    if not batch:
                        break
                    got += batch
            finally:
                native.lib.sst_iter_destroy(it)
            assert want == got, (what, count, max_bytes)


def iterator(native, table):
    """A forward walk over the table at address `table` (destroy it)."""
    it = native.lib.sst_iter_create(table, False, b"", 0, None, 0, None)
    assert it
    return it


def test_misuse_raises_instead_of_crashing(native):
    fast = native.speedups
    pytest.raises(TypeError, fast.get, 0, "str key")
    pytest.raises(TypeError, fast.get, 0)
    pytest.raises(ValueError, fast.next_batch, 0, 9, 1, 1)
    pytest.raises(TypeError, fast.add_batch, 0, [b"k"])
    pytest.raises(TypeError, fast.add_batch, 0, [b"k", "v"])
    pytest.raises(TypeError, fast.add_packed, 0, b"ab",
                  array.array("I", [0, 1, 2]))
    # A null handle is refused by the library with a reason.
    pytest.raises(sstable.SSTableError, fast.get, 0, b"k")
    pytest.raises(sstable.SSTableError, fast.add_batch, 0, [b"k", b"v"])
    pytest.raises(sstable.SSTableError, fast.add_packed, 0, b"ab",
                  array.array("Q", [0, 1, 2]))
    assert ([], "null iterator handle") == fast.next_batch(0, 3, 1, 1)


def test_builders_hand_entries_over_through_the_extension(path_in, native,
                                                          monkeypatch):
    calls = []

    def counting(builder, items):
        calls.append(len(items) // 2)
        return native.speedups.add_batch(builder, items)
    monkeypatch.setattr(native, "add_batch", counting)
    with sstable.Builder(path_in("e.sst")) as b:
        for i in range(5000):
            b.add(b"key%06d" % i, b"v")
    assert 5000 == sum(calls) and len(calls) > 1
    with sstable.Table(path_in("e.sst")) as t:
        assert 5000 == len(t)
    # One batch format and no ctypes hot path.
    for gone in ("_ctypes_get", "_ctypes_next_batch", "load_pickled"):
        assert not hasattr(native, gone)


def test_the_extension_is_required(tmp_dir, native):
    # A copy of the package without the extension, and the library alone
    # in its directory: loading fails and says why.
    package = os.path.join(tmp_dir, "pkg", "sstable")
    os.makedirs(package)
    here = os.path.dirname(native.__file__)
    for name in os.listdir(here):
        if name.endswith(".py"):
            with open(os.path.join(here, name), "rb") as f:
                data = f.read()
            with open(os.path.join(package, name), "wb") as f:
                f.write(data)
    os.symlink(os.path.realpath(native.lib_path),
               os.path.join(tmp_dir, "libsstable.so"))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(package),
               SSTABLE_LIBRARY=os.path.join(tmp_dir, "libsstable.so"))
    r = subprocess.run([sys.executable, "-P", "-c",
                        "import sstable; sstable.Table('x')"],
                       env=env, capture_output=True, cwd=tmp_dir)
    assert 0 != r.returncode
    assert b"sstable._speedups" in r.stderr, r.stderr
