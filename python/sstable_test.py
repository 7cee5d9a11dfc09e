"""Tests of the Python binding: round trips through Builder and Table,
binary values, absent keys and the misuse that must raise, not crash."""

import gc
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import sstable  # noqa: E402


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


class BindingTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sstable_py_test.")
        self.path = os.path.join(self.dir, "t.sst")
        rnd = random.Random(5)
        nonzero = bytes(range(1, 256))
        self.entries = [(b"key%05d" % rnd.randrange(3000),
                         bytes(rnd.choice(nonzero) for _ in range(rnd.randrange(60))))
                        for _ in range(2000)]
        self.entries.append((b"empty", b""))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def build(self, entries=None, metadata=()):
        with sstable.Builder(self.path) as b:
            for k, v in (self.entries if entries is None else entries):
                b.add(k, v)
            for k, v in metadata:
                b.add_metadata(k, v)
        return sstable.Table(self.path)

    def test_round_trip(self):
        model = sorted(self.entries, key=lambda e: e[0])  # stable: call order
        with self.build(metadata=[(b"owner", b"me"), (b"owner", b"later"),
                                  (b"bin", b"\xff\x01")]) as t:
            self.assertEqual(model, list(t))
            self.assertEqual(len(self.entries), len(t))
            first = {}
            for k, v in self.entries:
                first.setdefault(k, v)
            for k, v in first.items():
                self.assertEqual(v, t.get(k))
                self.assertEqual(v, t[k])
                self.assertIn(k, t)
            self.assertEqual(b"", t[b"empty"])
            start = model[len(model) // 2][0]
            self.assertEqual([e for e in model if e[0] >= start],
                             list(t.items(start=start)))
            self.assertEqual([e[0] for e in model], list(t.keys()))
            self.assertEqual(b"me", t.metadata(b"owner"))
            self.assertEqual(b"\xff\x01", t.metadata(b"bin"))
            self.assertEqual(b"", t.metadata(b"absent"))
        self.assertTrue(t.closed)

    def test_absent_keys(self):
        with self.build() as t:
            self.assertIsNone(t.get(b"nope"))
            self.assertEqual(b"dflt", t.get(b"nope", b"dflt"))
            self.assertNotIn(b"key99999", t)
            with self.assertRaises(KeyError):
                t[b"key99999"]
            self.assertEqual([], list(t.items(start=b"zzz")))

    def test_zero_bytes_come_back_whole(self):
        write_zero_byte_table(self.path, b"k\x00ey", b"v\x00\x00al")
        with sstable.Table(self.path) as t:
            self.assertEqual([(b"k\x00ey", b"v\x00\x00al")], list(t))
            self.assertEqual(b"v\x00\x00al", t.get(b"k\x00ey"))
            self.assertIsNone(t.get(b"k"))

    def test_zero_bytes_pass_and_wrong_types_raise(self):
        entries = [(b"a\x00", b"\x00"), (b"a", b"v\x00w"), (b"\x00", b"x")]
        with self.build(entries, metadata=[(b"m\x00", b"\x00v")]) as t:
            for k, v in entries:
                self.assertEqual(v, t.get(k))
                self.assertEqual(v, t[k])
                self.assertIn(k, t)
            self.assertEqual(sorted(entries), list(t.items(b"\x00")))
            self.assertEqual(b"\x00v", t.metadata(b"m\x00"))
            self.assertRaises(TypeError, t.get, "text key")
            self.assertRaises(TypeError, t.get, 42)
        b = sstable.Builder(os.path.join(self.dir, "other.sst"))
        self.assertRaises(TypeError, b.add, "a", b"v")
        self.assertRaises(ValueError, sstable.Builder, "")
        self.assertRaises(ValueError, sstable.Builder, "a\x00b")
        self.assertRaises(ValueError, sstable.Table, "a\x00b")

    def test_closed_table_raises(self):
        t = self.build()
        it = iter(t)
        self.assertEqual(sorted(self.entries, key=lambda e: e[0])[0], next(it))
        t.close()
        t.close()  # closing twice is harmless
        for call in (lambda: t.get(b"a"), lambda: len(t), lambda: t.items(),
                     lambda: t.metadata(b"a"), lambda: next(it),
                     lambda: b"a" in t):
            self.assertRaises(ValueError, call)

    def test_iterator_keeps_an_unreferenced_table_open(self):
        self.build().close()
        it = sstable.Table(self.path).items()
        gc.collect()
        self.assertEqual(len(self.entries), len(list(it)))

    def test_consumed_builder_raises(self):
        b = sstable.Builder(self.path)
        b.add(b"k", b"v")
        b.build()
        self.assertRaises(ValueError, b.add, b"k", b"v")
        self.assertRaises(ValueError, b.add_metadata, b"k", b"v")
        self.assertRaises(ValueError, b.build)
        with sstable.Table(self.path) as t:
            self.assertEqual([(b"k", b"v")], list(t))

    def test_build_without_table_raises(self):
        b = sstable.Builder(self.path)
        b.add_metadata(b"only", b"metadata")
        with self.assertRaises(sstable.SSTableError):
            b.build()
        self.assertFalse(os.path.exists(self.path))
        # A build that fails must not be mistaken for the file already there.
        self.build([(b"a", b"1")]).close()
        b = sstable.Builder(self.path)
        with self.assertRaises(sstable.SSTableError):
            b.build()
        b = sstable.Builder(os.path.join(self.dir, "no", "dir.sst"))
        b.add(b"a", b"1")
        with self.assertRaises(sstable.SSTableError):
            b.build()

    def test_builder_context_manager(self):
        with sstable.Builder(self.path) as b:
            b.add(b"b", b"2")
            b.add(b"a", b"1")
        with sstable.Table(self.path) as t:
            self.assertEqual([(b"a", b"1"), (b"b", b"2")], list(t))
        other = os.path.join(self.dir, "aborted.sst")
        with self.assertRaises(RuntimeError):
            with sstable.Builder(other) as b:
                b.add(b"a", b"1")
                raise RuntimeError("stop")
        self.assertFalse(os.path.exists(other))

    def test_open_errors(self):
        with self.assertRaises(sstable.SSTableError):
            sstable.Table(os.path.join(self.dir, "missing.sst"))
        junk = os.path.join(self.dir, "junk.sst")
        with open(junk, "wb") as f:
            f.write(b"x" * 100)
        with self.assertRaises(sstable.SSTableError):
            sstable.Table(junk)
        with self.assertRaises(sstable.SSTableError):
            sstable.Table(self.dir)  # a directory
        self.build([(b"a", b"1")]).close()
        with open(self.path, "rb") as f:
            data = f.read()
        with open(junk, "wb") as f:  # codec 9: the library would abort
            f.write(data[:-8] + b"\x00\x00\x00\x09" + data[-4:])
        with self.assertRaises(sstable.SSTableError):
            sstable.Table(junk)

    def test_library_location_from_environment(self):
        env = dict(os.environ, SSTABLE_LIBRARY="/nonexistent/libsstable.so")
        r = subprocess.run(
            [sys.executable, "-c", "import sstable; sstable.Table('x')"],
            env=env, stderr=subprocess.PIPE,
            cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertNotEqual(0, r.returncode)
        self.assertIn(b"SSTABLE_LIBRARY", r.stderr)


if __name__ == "__main__":
    unittest.main()
