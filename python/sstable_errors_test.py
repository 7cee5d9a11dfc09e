"""Tests of the binding's exception classes and integer arguments: damaged
tables raise CorruptionError, missing and unreadable files SSTableError,
misuse ValueError, and integers that the library cannot hold are refused
rather than truncated."""

import array
import os
import struct

import pytest

import sstable


def build(path, count=2000, **options):
    """A table of `count` entries key000000... at `path`."""
    with sstable.Builder(path, **options) as b:
        for i in range(count):
            b.add(b"key%06d" % i, b"value-%06d" % i)
    return path


def overwrite(path, find, data, last=False):
    """Writes `data` over the first (or last) occurrence of `find`."""
    with open(path, "r+b") as f:
        content = f.read()
        f.seek(content.rindex(find) if last else content.index(find))
        f.write(data)


@pytest.fixture
def table(tmp_path):
    return build(str(tmp_path / "t.sst"))


def damage_last_block(path):
    overwrite(path, b"DATABLK*", b"XXXXXXXX", last=True)


def damage_value_under_checksum(path):
    overwrite(path, b"value-001999", b"X")


def negative_count(path):
    with open(path, "r+b") as f:
        f.seek(-60 + 48, os.SEEK_END)
        f.write(struct.pack(">i", -1))


def junk(path):
    with open(path, "wb") as f:
        f.write(b"not a table " * 20)


def last_key(t):
    return t.get(b"key001999")


def walk(t):
    return list(t)


def count(t):
    return len(t)


@pytest.mark.parametrize("damage, call, checksums", [
    (damage_last_block, last_key, False),
    (damage_last_block, walk, False),
    (damage_value_under_checksum, last_key, True),
    (damage_value_under_checksum, walk, True),
    (negative_count, count, False),
])
def test_damaged_table_raises_corruption_error(tmp_path, damage, call,
                                               checksums):
    path = build(str(tmp_path / "d.sst"), checksums=checksums)
    damage(path)
    with sstable.Table(path) as t:
        with pytest.raises(sstable.CorruptionError) as raised:
            call(t)
    assert isinstance(raised.value, sstable.SSTableError)
    assert isinstance(raised.value, OSError)


def damage_block(path, block):
    """Overwrites the magic of stored block `block` of the table at `path`."""
    with open(path, "r+b") as f:
        content = f.read()
        at = -1
        for _ in range(block + 1):
            at = content.index(b"DATABLK*", at + 1)
        f.seek(at)
        f.write(b"XXXXXXXX")


def walk_until_error(it):
    """The entries `it` gives before it raises; the exception."""
    got = []
    with pytest.raises(sstable.SSTableError) as raised:
        for entry in it:
            got.append(entry)
    return got, raised.value


@pytest.fixture
def view_with_damaged_member(tmp_path):
    """Tables a, b and c of keys a00..a19 etc. in blocks of about four
    entries, block 2 of b damaged; the paths."""
    paths = []
    for prefix in "abc":
        path = str(tmp_path / ("%s.sst" % prefix))
        with sstable.Builder(path, block_size=64) as b:
            for i in range(20):
                b.add(b"%s%02d" % (prefix.encode(), i), b"v%02d" % i)
        paths.append(path)
    damage_block(paths[1], 2)
    return paths


@pytest.mark.parametrize("walk_args, unreached", [
    ({}, b"c"),
    ({"stop": b"c"}, b"c"),
    ({"start": b"b", "stop": b"c", "reverse": True}, b"a"),
    ({"reverse": True}, b"a"),
])
def test_walk_over_damaged_member_raises(view_with_damaged_member, walk_args,
                                         unreached):
    """A bounded walk raises as an unbounded one does, having given only
    entries before b's damaged block (none of the table after it)."""
    with sstable.Table(view_with_damaged_member) as t:
        got, error = walk_until_error(t.keys(**walk_args))
    assert isinstance(error, sstable.CorruptionError)
    assert view_with_damaged_member[1] in str(error)
    assert got and all(not k.startswith(unreached) for k in got)
    assert got == sorted(got, reverse=walk_args.get("reverse", False))


def test_walk_over_damaged_shard_raises(tmp_path):
    path = str(tmp_path / "set")
    with sstable.ShardedBuilder(path, 3, block_size=64) as b:
        for i in range(300):
            b.add(b"k%03d" % i, b"v%03d" % i)
    damage_block(sstable.shard_path(path, 1, 3), 2)
    with sstable.Table(path + "-*") as t:
        got, error = walk_until_error(t.keys(stop=b"k2"))
        assert isinstance(error, sstable.CorruptionError)
        assert got == sorted(got) and len(got) < 200
        got, error = walk_until_error(t.keys(reverse=True))
        assert isinstance(error, sstable.CorruptionError)


def test_scan_raises_when_a_file_cannot_be_reopened(tmp_path):
    """Budget of one open table file: the tables take turns with it and
    reopen their files as they read on. Table b's file goes away during a
    scan, which raises where b can read no further."""
    saved = sstable.get_flag("sstable_max_open_files")
    sstable.set_flag("sstable_max_open_files", 1)
    try:
        paths = [str(tmp_path / ("%d.sst" % t)) for t in range(3)]
        for t, path in enumerate(paths):
            with sstable.Builder(path) as b:
                for i in range(t, 3000, 3):
                    b.add(b"k%05d" % i, b"v" * 100)
        with sstable.Table(paths) as t:
            it = t.keys()
            got = [next(it) for _ in range(30)]
            os.unlink(paths[1])
            rest, error = walk_until_error(it)
        assert paths[1] in str(error)
        got += rest
        assert got == [b"k%05d" % i for i in range(len(got))]
        assert len(got) < 3000
    finally:
        sstable.set_flag("sstable_max_open_files", saved)


def test_table_that_does_not_parse_raises_corruption_error(tmp_path):
    path = str(tmp_path / "junk.sst")
    junk(path)
    with pytest.raises(sstable.CorruptionError) as raised:
        sstable.Table(path)
    # The library names the file, once.
    assert str(raised.value).startswith("cannot open " + path + ": ")
    assert 1 == str(raised.value).count("junk.sst")


@pytest.mark.parametrize("name", ["missing.sst", "nothing-*", "."])
def test_files_that_are_no_tables_raise_sstable_error(tmp_path, name):
    with pytest.raises(sstable.SSTableError) as raised:
        sstable.Table(str(tmp_path / name))
    assert not isinstance(raised.value, sstable.CorruptionError)


def test_failed_write_raises_sstable_error(tmp_path):
    b = sstable.Builder(str(tmp_path / "no" / "dir.sst"))
    b.add(b"a", b"1")
    with pytest.raises(sstable.SSTableError) as raised:
        b.build()
    assert not isinstance(raised.value, sstable.CorruptionError)


def test_misuse_raises_value_error(tmp_path):
    wrong = sstable.ShardWriter(str(tmp_path / "w"), 0, 4, 7)
    keys = [b"k%d" % i for i in range(64)]
    other = next(k for k in keys if sstable.shard_of(k, 4) != 0)
    wrong.add(other, b"v")
    with pytest.raises(sstable.InvalidArgumentError, match="belongs to shard"):
        wrong.build()
    with pytest.raises(sstable.InvalidArgumentError):
        sstable.Table([])
    b = sstable.Builder(str(tmp_path / "p.sst"))
    with pytest.raises(sstable.InvalidArgumentError, match="empty key"):
        b.add_packed(b"ab", array.array("Q", [0, 1, 2, 2, 2]))


def test_every_class_is_exported():
    assert issubclass(sstable.CorruptionError, sstable.SSTableError)
    assert issubclass(sstable.SSTableError, OSError)
    assert issubclass(sstable.InvalidArgumentError, ValueError)
    assert issubclass(sstable.InvalidArgumentError, sstable.SSTableError)
    assert not issubclass(sstable.CorruptionError, ValueError)
    assert {"CorruptionError", "InvalidArgumentError"} <= set(sstable.__all__)


TOO_LARGE = [
    ("shard count", lambda p: sstable.ShardWriter(p, 0, 2**32 + 4, 1)),
    ("shard", lambda p: sstable.ShardWriter(p, 2**32, 4, 1)),
    ("set id", lambda p: sstable.ShardWriter(p, 0, 4, 2**64)),
    ("set id", lambda p: sstable.ShardWriter(p, 0, 4, 2**63)),
    ("set id", lambda p: sstable.ShardWriter(p, 0, 4, -2**63 - 1)),
    ("shard count", lambda p: sstable.ShardedBuilder(p, 2**32 + 2)),
    ("shard count", lambda p: sstable.shard_of(b"a", 2**31)),
    ("shard count", lambda p: sstable.shards_of([b"a"], 2**32 + 1)),
    ("shard count", lambda p: sstable.shard_path(p, 0, 2**32 + 4)),
    ("shard count", lambda p: sstable.remove_other_shard_counts(p, 2**32)),
    ("block size", lambda p: sstable.Builder(p, block_size=2**64 + 4096)),
    ("memory limit", lambda p: sstable.Builder(p, memory_limit=2**64 + 1)),
    ("codec", lambda p: sstable.Builder(p, codec=2**32 + 4)),
]


@pytest.mark.parametrize("what, call", TOO_LARGE,
                         ids=[str(i) for i in range(len(TOO_LARGE))])
def test_integers_that_do_not_fit_are_refused(tmp_path, what, call):
    path = str(tmp_path / "set")
    with pytest.raises(OverflowError, match=what):
        call(path)
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("value", [2.0, "4", None])
def test_shard_counts_must_be_integers(tmp_path, value):
    with pytest.raises(TypeError):
        sstable.ShardWriter(str(tmp_path / "set"), 0, value, 1)


@pytest.mark.parametrize("set_id", [-2**63, -1, 0, 2**63 - 1])
def test_every_signed_64_bit_set_id_is_kept(tmp_path, set_id):
    base = str(tmp_path / "s")
    w = sstable.ShardWriter(base, 0, 1, set_id)
    w.add(b"k", b"v")
    w.build()
    with sstable.Table(w.path) as t:
        assert t.metadata(b"SSTableSetID") == b"%d" % set_id


def test_policy_none_is_the_default_policy(tmp_path):
    keys = [b"k%d" % i for i in range(50)]
    assert ([sstable.shard_of(k, 4, None) for k in keys] ==
            [sstable.shard_of(k, 4) for k in keys])
    w = sstable.ShardWriter(str(tmp_path / "s"), 0, 1, 5, policy=None)
    w.add(b"k", b"v")
    w.build()
    with sstable.Table(w.path) as t:
        assert t.metadata(b"ShardingPolicy") == b"FingerprintSharding"
    with pytest.raises(TypeError):
        sstable.ShardedBuilder(str(tmp_path / "x"), 2, policy=3)


NOT_INTEGERS = [
    lambda p: sstable.ShardWriter(p, 0, True, 1),
    lambda p: sstable.ShardWriter(p, False, 2, 1),
    lambda p: sstable.ShardWriter(p, 0, 2, True),
    lambda p: sstable.ShardedBuilder(p, True),
    lambda p: sstable.Builder(p, block_size=True),
    lambda p: sstable.Builder(p, memory_limit=True),
    lambda p: sstable.Builder(p, codec=True),
    lambda p: sstable.shard_of(b"a", True),
    # After a lookup with 1 shard, so a cached policy cannot answer for True.
    lambda p: (sstable.shard_of(b"a", 1), sstable.shard_of(b"a", True)),
    lambda p: sstable.shard_path(p, 0, 1.0),
]


@pytest.mark.parametrize("call", NOT_INTEGERS,
                         ids=[str(i) for i in range(len(NOT_INTEGERS))])
def test_bools_and_floats_are_not_taken_for_integers(tmp_path, call):
    with pytest.raises(TypeError):
        call(str(tmp_path / "set"))
    assert os.listdir(str(tmp_path)) == []


DASK_REFUSALS = [
    (OverflowError, {"set_id": 2**64}),
    (OverflowError, {"set_id": -2**63 - 1}),
    (TypeError, {"set_id": 1.5}),
    (OverflowError, {"block_size": 2**64}),
    (ValueError, {"block_size": 0}),
    (ValueError, {"memory_limit": -1}),
    (ValueError, {"codec": "zstd"}),
    (TypeError, {"shards": True}),
    (OverflowError, {"shards": 2**31}),
]


@pytest.mark.parametrize("error, args", DASK_REFUSALS,
                         ids=[str(i) for i in range(len(DASK_REFUSALS))])
def test_dask_build_refuses_bad_arguments_before_any_work(tmp_path, error,
                                                          args):
    db = pytest.importorskip("dask.bag")
    from sstable.dask import build_shard_set
    bag = db.from_sequence([(b"k%d" % i, b"v") for i in range(10)],
                           npartitions=2)
    kwargs = dict({"shards": 2}, **args)
    shards = kwargs.pop("shards")
    with pytest.raises(error):
        build_shard_set(bag, str(tmp_path / "set"), shards,
                        compute=False, **kwargs)
    assert os.listdir(str(tmp_path)) == []


# Each failure's reason comes from the library's status, naming the file
# once, whatever builds or opens it. Limits are set in a child process.
_CHILD = r"""
import os, resource, signal, sys, sstable
path, kind, limit = sys.argv[1], sys.argv[2], sys.argv[3]
options = {"sorted": {"sorted_input": True}, "spilled": {"memory_limit": 4096},
           "memory": {}}.get(kind, {})
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
sstable.Table  # the library is loaded before the limits
sstable._native.library()
if limit == "fsize":
    resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
elif limit == "nofile":
    free = os.open("/dev/null", os.O_RDONLY)  # the lowest free descriptor
    os.close(free)
    resource.setrlimit(resource.RLIMIT_NOFILE, (free, free))
try:
    if kind == "open":
        sstable.Table(path)
    else:
        with sstable.Builder(path, **options) as b:
            for i in range(0 if limit == "empty" else 3000):
                b.add(b"k%06d" % i, b"v" * 40)
    print("ok")
except sstable.SSTableError as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("kind, limit, name, want", [
    (kind, "fsize", "fsz.sst", "SSTableError: cannot write PATH: File too large")
    for kind in ("memory", "sorted", "spilled")] + [
    (kind, "none", "no/such/t.sst",
     "SSTableError: cannot write PATH: No such file or directory")
    for kind in ("memory", "sorted", "spilled")] + [
    ("memory", "empty", "e.sst", "SSTableError: no entries: no table written"),
    ("sorted", "nofile", "fd.sst",
     "SSTableError: cannot write PATH: Too many open files"),
    ("open", "nofile", "t.sst",
     "SSTableError: cannot open PATH: Too many open files"),
    ("open", "none", "missing.sst",
     "SSTableError: cannot open PATH: No such file or directory"),
    ("open", "none", "junk.sst", "CorruptionError: cannot open PATH: "),
])
def test_failures_name_their_cause_once(tmp_path, kind, limit, name, want):
    import subprocess
    import sys
    path = str(tmp_path / name)
    if name == "t.sst":
        build(path)
    if name == "junk.sst":
        with open(path, "wb") as f:
            f.write(b"j" * 200)
    r = subprocess.run([sys.executable, "-c", _CHILD, path, kind, limit],
                       capture_output=True, text=True, timeout=60)
    assert r.stdout.startswith(want.replace("PATH", path)), (r.stdout,
                                                             r.stderr)
    assert 1 == r.stdout.count(path) or "PATH" not in want
    if kind != "open":
        assert not os.path.exists(path)


# The library's one table of build options, as the binding passes it on:
# each limit refused one past either end (ValueError naming the limit),
# accepted at both ends; the defaults are the library's.
@pytest.mark.parametrize("option, value, refusal", [
    ("block_size", 0, "block size must be 1 to 1073741824, not 0"),
    ("block_size", (1 << 30) + 1, "block size must be 1 to 1073741824"),
    ("memory_limit", -1, "memory limit must be 0 to"),
    ("threads", 0, "threads must be 1 to 256, not 0"),
    ("threads", 257, "threads must be 1 to 256, not 257"),
    ("codec", -1, "codec number must be 0 to 4, not -1"),
    ("codec", 5, "codec number must be 0 to 4, not 5"),
    ("codec", "brotli", "unknown codec brotli (none, lzo, zlib, gzip or"),
])
def test_build_option_limits_are_the_librarys(tmp_path, option, value,
                                              refusal):
    with pytest.raises(ValueError, match=refusal.replace("(", r"\(")):
        sstable.Builder(str(tmp_path / "x.sst"), **{option: value})
    assert not os.listdir(str(tmp_path))


@pytest.mark.parametrize("option, value", [
    ("block_size", 1), ("block_size", 1 << 30), ("memory_limit", 0),
    ("threads", 1), ("threads", 256), ("codec", 0), ("codec", "snappy"),
])
def test_build_option_limits_take_both_ends(tmp_path, option, value):
    path = build(str(tmp_path / "x.sst"), count=50, **{option: value})
    with sstable.Table(path) as t:
        assert 50 == len(t)


@pytest.mark.parametrize("shards", [0, 100000])
def test_shard_count_limit_is_the_librarys(tmp_path, shards):
    with pytest.raises(ValueError, match="shard count must be 1 to 99999"):
        sstable.ShardedBuilder(str(tmp_path / "set"), shards)


def test_sorted_input_refuses_a_memory_limit(tmp_path):
    with pytest.raises(ValueError, match="a memory limit has no use"):
        sstable.Builder(str(tmp_path / "x.sst"), sorted_input=True,
                        memory_limit=4096)


def test_build_defaults_are_the_librarys(tmp_path):
    def read(path):
        with open(path, "rb") as f:
            return f.read()
    default = read(build(str(tmp_path / "default.sst")))
    assert default == read(build(str(tmp_path / "given.sst"),
                                 block_size=4096, codec="none"))
    assert default != read(build(str(tmp_path / "64k.sst"),
                                 block_size=65536))


def test_killed_build_is_taken_over_by_the_next(tmp_path):
    """One temporary-file scheme for the binding too: a build writes
    PATH.sstmp under its lock; a second live build fails at once, a killed
    one leaves the file, which no pattern matches, and the next build of
    PATH takes it over and leaves nothing else."""
    import signal
    import subprocess
    import sys
    import time
    path = str(tmp_path / "killed.sst")
    code = ("import sys, time, sstable\n"
            "b = sstable.Builder(sys.argv[1], sorted_input=True, block_size=1)\n"
            "for i in range(20000):\n"
            "    b.add(b'k%07d' % i, b'v' * 100)\n"
            "print('written', flush=True)\n"
            "time.sleep(60)\n")
    p = subprocess.Popen([sys.executable, "-c", code, path],
                         stdout=subprocess.PIPE)
    try:
        assert b"written\n" == p.stdout.readline()
        with pytest.raises(sstable.SSTableError,
                           match="is being written by another writer"):
            with sstable.Builder(path, sorted_input=True) as b:
                b.add(b"a", b"1")
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    assert ["killed.sst.sstmp"] == os.listdir(str(tmp_path))
    with pytest.raises(sstable.SSTableError):
        sstable.Table(str(tmp_path / "killed*"))
    for sorted_input in (True, False):
        with sstable.Builder(path, sorted_input=sorted_input) as b:
            b.add(b"a", b"1")
        assert ["killed.sst"] == os.listdir(str(tmp_path))
        with sstable.Table(path) as t:
            assert [(b"a", b"1")] == list(t)
