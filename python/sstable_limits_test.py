"""Process-wide budgets of the binding: the shared block cache it turns on
by default, and the open files of shard set builds."""

import os
import subprocess
import sys

import pytest

import sstable

SHARED_CACHE = "on_disk_sstable_shared_cache_bytes"


def _in_fresh_interpreter(code):
    """stdout (str, stripped) of `code` run by a new interpreter."""
    r = subprocess.run([sys.executable, "-c", "import sstable\n" + code],
                       capture_output=True, text=True)
    assert 0 == r.returncode, r.stderr
    return r.stdout.strip()


@pytest.mark.parametrize("code, expected", [
    # The binding's default, in effect as soon as the library is loaded.
    ("print(sstable.get_flag(%r))" % SHARED_CACHE,
     str(sstable.SHARED_CACHE_BYTES)),
    ("sstable.library_path(); print(sstable.get_flag(%r))" % SHARED_CACHE,
     str(128 << 20)),
    # A user's setting, also as the very first call, wins over the default.
    ("sstable.set_flag(%r, 0); print(sstable.get_flag(%r))"
     % (SHARED_CACHE, SHARED_CACHE), "0"),
    ("sstable.set_flag(%r, 1 << 30); sstable.library_path();"
     "print(sstable.get_flag(%r))" % (SHARED_CACHE, SHARED_CACHE),
     str(1 << 30)),
    # The library's own default is untouched for the per-table caches.
    ("print(sstable.get_flag('on_disk_sstable_block_cache'))", "128"),
])
def test_shared_cache_is_on_by_default(code, expected):
    assert expected == _in_fresh_interpreter(code)


@pytest.mark.parametrize("name", ["no_such_flag", ""])
def test_get_flag_refuses_unknown_names(name):
    pytest.raises(ValueError, sstable.get_flag, name)


@pytest.mark.parametrize("name, value, kind", [
    ("on_disk_sstable_block_cache", 77, int),         # int32
    ("on_disk_sstable_shared_cache_bytes", 1 << 33, int),  # int64
    ("on_disk_sstable_mmap", True, bool),
    ("check_block_checksums", False, bool),
    ("tmp_dir_and_prefix", "/tmp/typed_flag_test", str),
])
def test_get_flag_returns_the_value_set_flag_took(name, value, kind):
    saved = sstable.get_flag(name)
    assert kind is type(saved)
    try:
        sstable.set_flag(name, value)
        got = sstable.get_flag(name)
        assert kind is type(got) and value == got
    finally:
        sstable.set_flag(name, saved)
    assert saved == sstable.get_flag(name)


def test_get_flag_reads_what_set_flag_set():
    saved = sstable.get_flag("on_disk_sstable_block_cache")
    try:
        sstable.set_flag("on_disk_sstable_block_cache", 77)
        assert 77 == sstable.get_flag("on_disk_sstable_block_cache")
    finally:
        sstable.set_flag("on_disk_sstable_block_cache", saved)


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def small_file_budget():
    """A budget of 8 open table files for the test."""
    saved = sstable.get_flag("sstable_max_open_files")
    sstable.set_flag("sstable_max_open_files", 8)
    yield 8
    sstable.set_flag("sstable_max_open_files", saved)


@pytest.mark.parametrize("shards, options", [
    (64, {}),
    (300, {"codec": "snappy"}),
])
def test_sharded_build_stays_within_the_file_budget(path_in, shards, options,
                                                    small_file_budget):
    before = _open_descriptors()
    path = path_in("set.sst")
    most = 0
    with sstable.ShardedBuilder(path, shards, **options) as b:
        for i in range(20000):
            b.add(b"key%06d" % i, b"value%d" % i)
            if i % 1000 == 999:
                most = max(most, _open_descriptors())
    assert most <= before + small_file_budget
    assert before == _open_descriptors()
    with sstable.Table(path + "-*") as t:
        assert 20000 == len(t)
        assert b"value12345" == t.get(b"key012345")


@pytest.mark.parametrize("options", [
    {"sorted_input": True},
    {"sorted_input": True, "codec": "snappy", "memory_limit": 1 << 20},
    {"memory_limit": 64 << 10},
    {},
])
def test_thousands_of_shards_stay_within_the_file_budget(
        path_in, options, small_file_budget):
    before = _open_descriptors()
    path = path_in("set.sst")
    model = {b"key%06d" % i: b"value%d" % i for i in range(6000)}
    keys = sorted(model) if options.get("sorted_input") else \
        sorted(model, key=lambda k: k[::-1])
    most = 0
    with sstable.ShardedBuilder(path, 2000, **options) as b:
        for i, k in enumerate(keys):
            b.add(k, model[k])
            if i % 500 == 499:
                most = max(most, _open_descriptors())
    assert most <= before + small_file_budget
    assert before == _open_descriptors()
    names = os.listdir(os.path.dirname(path))
    assert all(not n.startswith(".") and n.startswith("set.sst-")
               for n in names), names
    with sstable.Table(path + "-*") as t:
        assert sorted(model.items()) == list(t.items())
