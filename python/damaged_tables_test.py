"""Damaged tables, one kind of damage each, seen by every front end: the
tool's `info` and `verify` (exit status and message), the C interface (its
error code after sst_open or a failed read) and Python (the exception
class). The library's own reasons for the same cases are checked in
file/sstable/internal/damaged_table_test.cc."""

import ctypes
import os
import struct
import subprocess

import pytest

import sstable
from sstable import _native

TOOL = os.environ.get("SSTABLE_TOOL",
                      os.path.join("build", "tools", "sstable"))
SST_CORRUPTION = 2


def be(value, size):
    return value.to_bytes(size, "big", signed=value < 0)


def info_item(key, value):
    return bytes([len(key)]) + key + b"\x01" + bytes([len(value)]) + value


def two_entry_table():
    """The 242-byte table holding (a, 1) and (b, 2), written by hand."""
    data = b"DATABLK*" + be(1, 4) + be(1, 4) + b"a1" + be(1, 4) + be(1, 4) \
        + b"b2"
    info = be(4, 4) + info_item(b"hfile.AVG_KEY_LEN", be(1, 4)) \
        + info_item(b"hfile.AVG_VALUE_LEN", be(1, 4)) \
        + info_item(b"hfile.COMPARATOR",
                    b"com.quorvel.util.Bytes$ByteArrayComparator") \
        + info_item(b"hfile.LASTKEY", b"b")
    index = b"IDXBLK)+" + be(0, 8) + be(28, 4) + b"\x01a"
    trailer = b'TRABLK"$' + be(28, 8) + be(160, 8) + be(1, 4) + be(0, 8) \
        + be(0, 4) + be(28, 8) + be(2, 4) + be(2, 4) + be(1, 4)
    return data + info + index + trailer


GOOD = two_entry_table()
TRAILER = 182
FAR = 1 << 40


def patched(offset, data, bytes_=GOOD):
    return bytes_[:offset] + data + bytes_[offset + len(data):]


def checksummed_with_block_damage(path):
    with sstable.Builder(path, checksums=True, block_size=1) as b:
        for key in (b"a", b"b", b"c", b"d"):
            b.add(key, b"v")
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"bv")
    return data[:at + 1] + b"w" + data[at + 2:]


# name, bytes (or a function of a scratch path), whether opening fails,
# whether `info` fails, the library's reason (also in the tool's message
# when opening fails or `info` fails), and the text of `verify`'s report.
CASES = [
    ("truncated trailer", GOOD[:59], True, True,
     "trailer: file of 59 bytes, too short for the 60-byte trailer", None),
    ("bad trailer magic", patched(TRAILER, b"X"), True, True,
     "trailer: bad magic", None),
    ("file info offset past the file",
     patched(TRAILER + 16, be(FAR + 132, 8), patched(TRAILER + 8, be(FAR, 8))),
     True, True, "file info: range outside the file", None),
    ("bad index magic", patched(160, b"J"), True, True,
     "data index: bad magic", None),
    ("file info item length past the block", patched(51, b"\x7f"), True, True,
     "file info item 0 (hfile.AVG_KEY_LEN): value runs past the end", None),
    ("average key length of 5 bytes", patched(51, b"\x05"), True, True,
     "file info item 0 (hfile.AVG_KEY_LEN): value of 5 bytes, 4 expected",
     None),
    ("unsupported codec", patched(TRAILER + 52, be(9, 4)), True, True,
     "trailer: unsupported codec number 9",
     "table: trailer: unsupported codec number 9"),
    ("codec kUnknown", patched(TRAILER + 52, be(5, 4)), True, True,
     "trailer: unsupported codec number 5",
     "table: trailer: unsupported codec number 5"),
    ("file info ending past the file", patched(TRAILER + 16, be(300, 8)),
     True, True, "file info: range outside the file", None),
    ("data index ending past the file", patched(TRAILER + 28, be(400, 8)),
     True, True, "data index: range outside the file", None),
    ("index entry offset past the file", patched(168, be(FAR, 8)), False, True,
     "data index entry 0: block range outside the file",
     "block 0 at offset 1099511627776: data index entry 0: block range "
     "outside the file"),
    ("bad block magic", patched(0, b"X"), False, False,
     "block 0: bad data block magic",
     "block 0 at offset 0: bad data block magic"),
    ("block checksum mismatch", checksummed_with_block_damage, False, False,
     "block 1: checksum mismatch", "block 1 at offset 18: checksum mismatch"),
]


@pytest.fixture(params=CASES, ids=[c[0] for c in CASES])
def case(request, tmp_path):
    name, content, open_fails, info_fails, reason, report = request.param
    if callable(content):
        content = content(str(tmp_path / "scratch.sst"))
    path = str(tmp_path / "t.sst")
    with open(path, "wb") as f:
        f.write(content)
    return path, open_fails, info_fails, reason, report


def run(*args):
    return subprocess.run([TOOL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def test_tool_info(case):
    path, _, info_fails, reason, _ = case
    r = run("info", path)
    assert r.returncode == (1 if info_fails else 0), r.stderr
    if info_fails:
        assert reason in r.stderr.decode(), r.stderr
        assert r.stderr.count(b"\n") == 1, r.stderr


def test_tool_verify(case):
    path, open_fails, _, reason, report = case
    r = run("verify", path)
    assert r.returncode == 1
    if report is None:  # the table cannot be read at all
        assert (path + ": " + reason) in r.stderr.decode(), r.stderr
    else:
        assert report in r.stdout.decode(), r.stdout
        assert b"FAILED" in r.stdout


def test_c_error_code(case):
    path, open_fails, _, reason, _ = case
    lib = _native.library()
    err = ctypes.c_void_p()
    table = lib.sst_open(path.encode(), False, ctypes.byref(err))
    if open_fails:
        assert not table
        assert lib.sst_last_error_code() == SST_CORRUPTION
        assert reason in _native.take_error(err)
        return
    assert table
    lib.sst_close(table)
    with sstable.Table(path) as t:
        with pytest.raises(sstable.SSTableError):
            list(t)
    assert lib.sst_last_error_code() == SST_CORRUPTION


def test_python_exception(case):
    path, open_fails, _, reason, _ = case
    with pytest.raises(sstable.CorruptionError) as raised:
        with sstable.Table(path) as t:
            list(t)
    assert isinstance(raised.value, OSError)
    assert reason in str(raised.value)
