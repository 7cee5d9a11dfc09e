"""Tests of the Python binding: round trips through Builder and Table,
binary values, absent keys and the misuse that must raise, not crash."""

import gc
import os
import random
import struct
import subprocess
import sys

import pytest

import sstable


def write_zero_byte_table(path, key, value):
    """Writes a one-block uncompressed table holding (key, value), which may
    contain zero bytes that the building functions cannot take."""
    def item(k, v):
        return bytes([len(k)]) + k + b"\x01" + bytes([len(v)]) + v
    block = b"DATABLK*" + struct.pack(">ii", len(key), len(value)) + key + value
    info = struct.pack(">i", 4)
    info += item(b"hfile.AVG_KEY_LEN", struct.pack(">i", len(key)))
    info += item(b"hfile.AVG_VALUE_LEN", struct.pack(">i", len(value)))
    info += item(b"hfile.COMPARATOR",
                 b"com.quorvel.util.Bytes$ByteArrayComparator")
    info += item(b"hfile.LASTKEY", key)
    index = b"IDXBLK)+" + struct.pack(">qi", 0, len(block)) + \
        bytes([len(key)]) + key
    trailer = b"TRABLK\"$" + struct.pack(
        ">qqiqiqiii", len(block), len(block) + len(info), 1, 0, 0, len(block),
        1, 2, 1)
    with open(path, "wb") as f:
        f.write(block + info + index + trailer)


@pytest.fixture
def tmp_dir(tmp_path):
    return str(tmp_path)


@pytest.fixture
def path(tmp_dir):
    return os.path.join(tmp_dir, "t.sst")


@pytest.fixture
def entries():
    """2001 entries with repeated keys and values without zero bytes."""
    rnd = random.Random(5)
    nonzero = bytes(range(1, 256))
    result = [(b"key%05d" % rnd.randrange(3000),
               bytes(rnd.choice(nonzero) for _ in range(rnd.randrange(60))))
              for _ in range(2000)]
    result.append((b"empty", b""))
    return result


@pytest.fixture
def build(path, entries):
    """build(entries=None, metadata=()): writes the table at `path` (the
    fixture's entries by default) and opens it."""
    def make(chosen=None, metadata=()):
        with sstable.Builder(path) as b:
            for k, v in (entries if chosen is None else chosen):
                b.add(k, v)
            for k, v in metadata:
                b.add_metadata(k, v)
        return sstable.Table(path)
    return make


def test_round_trip(build, entries):
    model = sorted(entries, key=lambda e: e[0])  # stable: call order
    with build(metadata=[(b"owner", b"me"), (b"owner", b"later"),
                         (b"bin", b"\xff\x01")]) as t:
        assert model == list(t)
        assert len(entries) == len(t)
        first = {}
        for k, v in entries:
            first.setdefault(k, v)
        for k, v in first.items():
            assert v == t.get(k)
            assert v == t[k]
            assert k in t
        assert b"" == t[b"empty"]
        start = model[len(model) // 2][0]
        assert ([e for e in model if e[0] >= start] ==
                list(t.items(start=start)))
        assert [e[0] for e in model] == list(t.keys())
        assert b"me" == t.metadata(b"owner")
        assert b"\xff\x01" == t.metadata(b"bin")
        assert b"" == t.metadata(b"absent")
    assert t.closed


def test_absent_keys(build):
    with build() as t:
        assert t.get(b"nope") is None
        assert b"dflt" == t.get(b"nope", b"dflt")
        assert b"key99999" not in t
        with pytest.raises(KeyError):
            t[b"key99999"]
        assert [] == list(t.items(start=b"zzz"))


def test_zero_bytes_come_back_whole(path):
    write_zero_byte_table(path, b"k\x00ey", b"v\x00\x00al")
    with sstable.Table(path) as t:
        assert [(b"k\x00ey", b"v\x00\x00al")] == list(t)
        assert b"v\x00\x00al" == t.get(b"k\x00ey")
        assert t.get(b"k") is None


def test_zero_bytes_pass(build):
    entries = [(b"a\x00", b"\x00"), (b"a", b"v\x00w"), (b"\x00", b"x")]
    with build(entries, metadata=[(b"m\x00", b"\x00v")]) as t:
        for k, v in entries:
            assert v == t.get(k)
            assert v == t[k]
            assert k in t
        assert sorted(entries) == list(t.items(b"\x00"))
        assert b"\x00v" == t.metadata(b"m\x00")


@pytest.mark.parametrize("key", ["text key", 42])
def test_keys_of_wrong_types_raise(build, key):
    with build() as t:
        with pytest.raises(TypeError):
            t.get(key)


@pytest.mark.parametrize("call, error", [
    (lambda d: sstable.Builder(os.path.join(d, "o.sst")).add("a", b"v"),
     TypeError),
    (lambda d: sstable.Builder(""), ValueError),
    (lambda d: sstable.Builder("a\x00b"), ValueError),
    (lambda d: sstable.Table("a\x00b"), ValueError),
])
def test_wrong_arguments_raise(tmp_dir, call, error):
    with pytest.raises(error):
        call(tmp_dir)


CLOSED_TABLE_CALLS = [
    lambda t, it: t.get(b"a"), lambda t, it: len(t),
    lambda t, it: t.items(), lambda t, it: t.metadata(b"a"),
    lambda t, it: next(it), lambda t, it: b"a" in t,
]


@pytest.mark.parametrize("call", CLOSED_TABLE_CALLS,
                         ids=["get", "len", "items", "metadata", "next", "in"])
def test_closed_table_raises(build, entries, call):
    t = build()
    it = iter(t)
    assert sorted(entries, key=lambda e: e[0])[0] == next(it)
    t.close()
    t.close()  # closing twice is harmless
    with pytest.raises(ValueError):
        call(t, it)


def test_iterator_keeps_an_unreferenced_table_open(build, path, entries):
    build().close()
    it = sstable.Table(path).items()
    gc.collect()
    assert len(entries) == len(list(it))


@pytest.mark.parametrize("call", [
    lambda b: b.add(b"k", b"v"), lambda b: b.add_metadata(b"k", b"v"),
    lambda b: b.build()], ids=["add", "add_metadata", "build"])
def test_consumed_builder_raises(build, path, call):
    b = sstable.Builder(path)
    b.add(b"k", b"v")
    b.build()
    with pytest.raises(ValueError):
        call(b)
    with sstable.Table(path) as t:
        assert [(b"k", b"v")] == list(t)


def test_build_without_table_raises(build, path, tmp_dir):
    b = sstable.Builder(path)
    b.add_metadata(b"only", b"metadata")
    with pytest.raises(sstable.SSTableError):
        b.build()
    assert not os.path.exists(path)
    # A build that fails must not be mistaken for the file already there.
    build([(b"a", b"1")]).close()
    b = sstable.Builder(path)
    with pytest.raises(sstable.SSTableError):
        b.build()
    b = sstable.Builder(os.path.join(tmp_dir, "no", "dir.sst"))
    b.add(b"a", b"1")
    with pytest.raises(sstable.SSTableError):
        b.build()


def test_builder_context_manager(path, tmp_dir):
    with sstable.Builder(path) as b:
        b.add(b"b", b"2")
        b.add(b"a", b"1")
    with sstable.Table(path) as t:
        assert [(b"a", b"1"), (b"b", b"2")] == list(t)
    other = os.path.join(tmp_dir, "aborted.sst")
    with pytest.raises(RuntimeError):
        with sstable.Builder(other) as b:
            b.add(b"a", b"1")
            raise RuntimeError("stop")
    assert not os.path.exists(other)


def junk_file(tmp_dir, path, build):
    junk = os.path.join(tmp_dir, "junk.sst")
    with open(junk, "wb") as f:
        f.write(b"x" * 100)
    return junk


def bad_codec_file(tmp_dir, path, build):
    build([(b"a", b"1")]).close()
    with open(path, "rb") as f:
        data = f.read()
    junk = os.path.join(tmp_dir, "junk.sst")
    with open(junk, "wb") as f:  # codec 9: the library would abort
        f.write(data[:-8] + b"\x00\x00\x00\x09" + data[-4:])
    return junk


@pytest.mark.parametrize("make", [
    lambda d, p, b: os.path.join(d, "missing.sst"), junk_file,
    lambda d, p, b: d,  # a directory
    bad_codec_file], ids=["missing", "junk", "directory", "codec"])
def test_open_errors(tmp_dir, path, build, make):
    target = make(tmp_dir, path, build)
    with pytest.raises(sstable.SSTableError):
        sstable.Table(target)


def test_library_location_from_environment():
    env = dict(os.environ, SSTABLE_LIBRARY="/nonexistent/libsstable.so")
    r = subprocess.run(
        [sys.executable, "-c", "import sstable; sstable.Table('x')"],
        env=env, stderr=subprocess.PIPE,
        cwd=os.path.dirname(os.path.abspath(__file__)))
    assert 0 != r.returncode
    assert b"SSTABLE_LIBRARY" in r.stderr
