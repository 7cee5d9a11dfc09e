"""Tests of how the binding routes entries to shards: the Dask split's
grouping of a chunk of entries by shard in the extension against a Python
model, shard paths, and the sharding policies."""

import array
import itertools
import os
import random
import struct
import subprocess
import sys

import pytest

import sstable


# The Dask split's routing and grouping of a chunk of entries by shard, in
# the extension, against the bucket records a Python model makes.

def split_pairs(*args):
    sstable._native.library()  # binds the extension
    return sstable._native.speedups.split_pairs(*args)


def policy(shards, name="FingerprintSharding"):
    return sstable._builders.policy_handle(name, shards)


def model_records(pairs, shards, name):
    """Each shard's record (b"" when it has no entry): the header, the
    offsets of its key, value, key, value ... pieces and the pieces."""
    records = []
    for shard in range(shards):
        pieces = [piece for k, v in pairs
                  if sstable.shard_of(k, shards, name) == shard
                  for piece in (k, v)]
        if not pieces:
            records.append(b"")
            continue
        offsets = array.array("Q", itertools.accumulate(map(len, pieces),
                                                        initial=0))
        records.append(struct.pack("<QQ", offsets[-1], len(offsets)) +
                       offsets.tobytes() + b"".join(pieces))
    return records


@pytest.mark.parametrize("n, shards, name", [
    (0, 1, "FingerprintSharding"), (1, 1, "FingerprintSharding"),
    (3, 5, "FingerprintSharding"), (50, 3, "DocIDSharding"),
    (2000, 8, "FingerprintSharding")])
def test_split_pairs_against_model(n, shards, name):
    rng = random.Random(n * 31 + shards)
    pairs = [(rng.randbytes(rng.randrange(0, 20)),
              rng.randbytes(rng.randrange(0, 40))) for _ in range(n)]
    into, scratch = bytearray(b"x" * 7), bytearray()  # too small
    sizes = split_pairs(pairs, policy(shards, name), shards, into, scratch)
    want = model_records(pairs, shards, name)
    assert [len(r) for r in want] == sizes
    assert b"".join(want) == bytes(into[:sum(sizes)])
    # A smaller chunk reuses the buffers: they are never shrunk.
    capacity = len(into), len(scratch)
    sizes = split_pairs(pairs[:1], policy(shards, name), shards, into,
                        scratch)
    assert capacity == (len(into), len(scratch))
    assert b"".join(model_records(pairs[:1], shards, name)) == bytes(
        into[:sum(sizes)])


@pytest.mark.parametrize("pairs, shards, error", [
    ([(b"k", "v")], 1, TypeError),  # the caller converts these
    ([(b"k", bytearray(b"v"))], 1, TypeError),
    ([[b"k", b"v"]], 1, TypeError),
    ([(b"k", b"v", b"w")], 1, TypeError),
    ((), 1, TypeError),  # not a list
    ([(b"k", b"v")], 0, ValueError),
])
def test_split_pairs_refuses_bad_chunks(pairs, shards, error):
    with pytest.raises(error):
        split_pairs(pairs, policy(max(shards, 1)), shards, bytearray(),
                    bytearray())


def test_split_pairs_refuses_routes_outside_its_shards():
    # A policy of more shards than the call names routes keys past the
    # last bucket: refused before any byte is laid out.
    pairs = [(b"k%03d" % i, b"v") for i in range(64)]
    assert max(sstable.shards_of([k for k, _ in pairs], 8)) >= 2
    into = bytearray(b"untouched")
    with pytest.raises(ValueError, match="routed to shard"):
        split_pairs(pairs, policy(8), 2, into, bytearray())
    assert bytes(into) == b"untouched"


def test_next_batch_refuses_a_negative_size(path_in):
    with sstable.Builder(path_in("n.sst")) as b:
        b.add(b"k", b"v")
    with sstable.Table(path_in("n.sst")) as t:
        lib, fast = sstable._native.lib, sstable._native.speedups
        it = lib.sst_iter_create(t._h.ptr, False, b"", 0, None, 0, None)
        try:
            for what, entries, size in ((3, 1, -1), (3, -1, 10), (0, 1, 10),
                                        (-1, 1, 10), (4, 1, 10)):
                with pytest.raises(ValueError):
                    fast.next_batch(it, what, entries, size)
            assert ([(b"k", b"v")], None) == fast.next_batch(it, 3, 5, 100)
        finally:
            lib.sst_iter_destroy(it)


@pytest.mark.parametrize("shard, shards", [(7, 4), (4, 4), (-1, 4), (0, 0)])
def test_shard_path_refuses_a_shard_of_no_set(shard, shards):
    with pytest.raises(ValueError, match="no such shard"):
        sstable.shard_path("p", shard, shards)


def test_shard_path_names_a_shard():
    assert "p-00003-of-00004" == sstable.shard_path("p", 3, 4)


def test_split_pairs_needs_two_buffers_and_a_policy():
    one = bytearray()
    with pytest.raises(ValueError):
        split_pairs([(b"k", b"v")], policy(2), 2, one, one)
    with pytest.raises(ValueError):
        split_pairs([(b"k", b"v")], 0, 2, bytearray(), bytearray())


def test_policies():
    assert 0 == sstable.shard_of(b"anything", 1)
    assert 3 == sstable.shard_of(b"1f", 4, "DocIDSharding")
    assert 1 == sstable.shard_of(b"a", 4)
    pytest.raises(ValueError, sstable.shard_of, b"a", 0)
    pytest.raises(ValueError, sstable.shard_of, b"a", 2, "NoSuch")
    assert "p-00003-of-00010" == sstable.shard_path("p", 3, 10)



def test_policy_handles_freed_after_module_teardown():
    # A thread's cached policy objects may be freed at interpreter exit,
    # after the module's globals are cleared (set to None): freeing them
    # must still work, with nothing printed.
    child = r"""
import sstable, sstable._builders as builders
builders.policy_handle("FingerprintSharding", 4)
builders._native = None  # as interpreter exit clears module globals
builders._policies.cache.clear()
print("done")
"""
    package_dir = os.path.dirname(os.path.dirname(sstable.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [package_dir, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", child], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (0, b"done\n", b"") == (run.returncode, run.stdout, run.stderr)
