"""End-to-end tests of the `sstable` tool's reading commands: `get`, `scan`,
`info` and `verify`, over tables, merged views and damaged files.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable; the helpers are in cli_common.py.
"""

import os
import unittest

from cli_common import escape, run, OpenCounter, ToolCase, SetsCase


class ReadTest(ToolCase):
    """get, scan, info and verify against a sorted model."""

    def test_scan_output_rebuilds_the_table(self):
        expected = self.lines(self.model()).encode()
        for codec in ["none", "lzo", "zlib", "gzip", "snappy"]:
            table = self.build("t-" + codec, self.entries, "--codec", codec,
                               "--block-size", "512")
            r = run("scan", table)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(expected, r.stdout, codec)
            again = self.path("again-" + codec)
            r = run("build", again, "--sorted", "--codec", codec,
                    "--block-size", "512", stdin=r.stdout)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(expected, run("scan", again).stdout)
            with open(table, "rb") as a, open(again, "rb") as b:
                self.assertEqual(a.read(), b.read(), codec)  # same bytes
            self.assertEqual(0, run("verify", again).returncode)

    def test_hex_round_trip(self):
        table = self.build("hex", self.entries, "--hex")
        r = run("scan", table, "--hex")
        self.assertEqual(self.lines(self.model(), hex_mode=True).encode(),
                         r.stdout)

    def test_get(self):
        table = self.build("get", self.entries)
        first = {}
        for k, v in self.entries:
            first.setdefault(k, v)
        key, value = self.entries[10]
        r = run("get", table, escape(key))
        self.assertEqual(0, r.returncode)
        self.assertEqual((escape(first[key]) + "\n").encode(), r.stdout)
        r = run("get", table, "--raw", escape(key))
        self.assertEqual(first[key], r.stdout)
        r = run("get", table, "--hex", key.hex())
        self.assertEqual((first[key].hex() + "\n").encode(), r.stdout)
        r = run("get", table, "no such key")
        self.assertEqual(2, r.returncode)
        self.assertEqual(b"", r.stdout)
        r = run("get", table, "no such key", escape(key))
        self.assertEqual(2, r.returncode)
        self.assertEqual((escape(first[key]) + "\n").encode(), r.stdout)
        self.assertEqual(0, run("get", table, "empty value").returncode)
        self.assertEqual(1, run("get", table, "bad\\q").returncode)

    def test_scan_ranges_against_model(self):
        table = self.build("scan", self.entries, "--block-size", "256")
        model = self.model()
        cases = [
            (["--from", "k0500", "--to", "k0600"],
             [e for e in model if b"k0500" <= e[0] < b"k0600"]),
            (["--prefix", "k012"], [e for e in model if e[0].startswith(b"k012")]),
            (["--prefix", "k012", "--from", "k0125"],
             [e for e in model if e[0].startswith(b"k012") and e[0] >= b"k0125"]),
            (["--limit", "7"], model[:7]),
            (["--reverse"], model[::-1]),
            (["--reverse", "--from", "k0500", "--to", "k0600", "--limit", "5"],
             [e for e in model if b"k0500" <= e[0] < b"k0600"][::-1][:5]),
            (["--reverse", "--prefix", "k19"],
             [e for e in model if e[0].startswith(b"k19")][::-1]),
            (["--from", "zzz"], []),
            (["--limit", "0"], []),
        ]
        for options, expected in cases:
            r = run("scan", table, *options)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(self.lines(expected).encode(), r.stdout, options)
        r = run("scan", table, "--keys-only", "--limit", "3")
        self.assertEqual("".join(escape(k) + "\n" for k, _ in model[:3]).encode(),
                         r.stdout)

    def test_scan_of_a_view_stops_at_a_damaged_member(self):
        # Tables a, b and c; block 2 of b damaged. A scan over the view,
        # bounded or not, forwards or backwards, exits 1 naming b, having
        # printed none of the keys that come after b's failure.
        paths = []
        for prefix in "abc":
            entries = [(b"%s%02d" % (prefix.encode(), i), b"v")
                       for i in range(20)]
            paths.append(self.build(prefix, entries, "--block-size", "40"))
        with open(paths[1], "r+b") as f:
            data = f.read()
            at = -1
            for _ in range(3):
                at = data.index(b"DATABLK*", at + 1)
            f.seek(at)
            f.write(b"XXXXXXXX")
        view = ",".join(paths)
        for options, unreached in [([], b"c"), (["--to", "c"], b"c"),
                                   (["--reverse", "--from", "b", "--to", "c"],
                                    b"a"),
                                   (["--reverse"], b"a")]:
            r = run("scan", view, "--keys-only", *options)
            self.assertEqual(1, r.returncode, options)
            self.assertIn(paths[1].encode(), r.stderr, options)
            keys = r.stdout.split()
            self.assertTrue(keys, options)
            self.assertFalse([k for k in keys if k.startswith(unreached)],
                             options)

    def test_reverse_scan_seeks_to_the_end_of_its_range(self):
        # The last block is damaged: a scan that walked down from the last
        # entry would fail there; one that seeks to --to or past --prefix
        # never reads it, also in a merged view.
        table = self.build("top", self.entries, "--block-size", "256")
        with open(table, "r+b") as f:
            data = f.read()
            f.seek(data.rindex(b"DATABLK*"))
            f.write(b"XXXXXXXX")
        model = self.model()
        other = self.path("other")
        self.assertEqual(0, run("build", other, stdin=b"k0\t1\n").returncode)
        cases = [
            (["--to", "k1500"], lambda k: k < b"k1500"),
            (["--to", "k1500", "--from", "k1490"],
             lambda k: b"k1490" <= k < b"k1500"),
            (["--prefix", "k12"], lambda k: k.startswith(b"k12")),
            (["--prefix", "k12", "--to", "k125"],
             lambda k: k.startswith(b"k12") and k < b"k125"),
        ]
        views = ((table, []), (table + "," + other, [(b"k0", b"1")]))
        for tables, extra in views:
            r = run("scan", tables, "--reverse")
            self.assertEqual(1, r.returncode)
            for options, inside in cases:
                want = sorted([e for e in model + extra if inside(e[0])],
                              key=lambda e: e[0])
                r = run("scan", tables, "--reverse", *options)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(self.lines(want[::-1]).encode(), r.stdout,
                                 options)

    def test_info_and_metadata(self):
        table = self.build("info", self.entries, "--codec", "snappy",
                           "--meta", "owner=me", "--meta", "tab=a\\tb")
        r = run("info", table)
        self.assertEqual(0, r.returncode, r.stderr)
        text = r.stdout.decode()
        self.assertIn("entries:                 %d" % len(self.entries), text)
        self.assertIn("codec:                   snappy (4)", text)
        self.assertIn("owner = me", text)
        self.assertIn("tab = a\\tb", text)
        self.assertIn("compression ratio:", text)
        self.assertIn("com.quorvel.util.Bytes$ByteArrayComparator", text)

    def test_info_counts_a_view_beyond_an_int(self):
        # Two tables whose trailers each claim 1.5e9 entries (the big-endian
        # field 12 bytes before the end).
        for name in ("big1", "big2"):
            table = self.build(name, self.entries[:1])
            with open(table, "r+b") as f:
                f.seek(-12, os.SEEK_END)
                f.write((1500000000).to_bytes(4, "big"))
        r = run("info", self.path("big*"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"2 in 1 set(s), 3000000000 entries", r.stdout)

    def test_each_table_is_opened_once_per_command(self):
        one = self.build("one.sst", [(b"a", b"1"), (b"b", b"2")])
        two = self.build("two.sst", [(b"c", b"3")])
        both = one + "," + two
        for args in (["get", one, "a"], ["scan", one], ["info", one],
                     ["verify", one], ["get", both, "c"], ["scan", both],
                     ["info", both], ["verify", both]):
            counter = OpenCounter([one, two])
            r = run(*args)
            self.assertEqual(0, r.returncode, (args, r.stderr))
            want = {one: 1, two: 1 if both in args else 0}
            self.assertEqual(want, counter.counts(), args)
            counter.close()
        # Shard names: the set checks read the opened tables' items.
        out = self.path("set")
        r = run("shard", out, "--shards", "2",
                stdin=b"a\t1\nb\t2\nc\t3\n")
        self.assertEqual(0, r.returncode, r.stderr)
        shards = [out + "-%05d-of-00002" % i for i in range(2)]
        for command in ("get", "scan", "info", "verify"):
            counter = OpenCounter(shards)
            args = [command, out + "-*"] + (["a"] if command == "get" else [])
            r = run(*args)
            self.assertEqual(0, r.returncode, (args, r.stderr))
            self.assertEqual(dict.fromkeys(shards, 1), counter.counts(), args)
            counter.close()

    def test_verify_reports_damage(self):
        table = self.build("verify", self.entries, "--block-size", "1024")
        r = run("verify", table)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"OK:", r.stdout)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # The key of the first item of a later block sorts before everything.
        pos = data.index(b"DATABLK*", 8) + 16
        data[pos] = 0x00
        damaged = self.path("damaged")
        with open(damaged, "wb") as f:
            f.write(bytes(data))
        r = run("verify", damaged)
        self.assertEqual(1, r.returncode)
        self.assertRegex(r.stdout.decode(), r"block \d+ at offset \d+: ")
        self.assertIn(b"FAILED", r.stdout)

    def test_a_file_named_twice_is_read_once(self):
        table = self.build("e.sst", [(b"k1", b"v1"), (b"k2", b"v2")])
        os.symlink(table, self.path("link.sst"))
        once = self.lines([(b"k1", b"v1"), (b"k2", b"v2")]).encode()
        for listed in (table + "," + table, table + "," + self.path("e.*"),
                       self.path("link.sst") + "," + table):
            r = run("scan", listed)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(once, r.stdout, listed)
            r = run("verify", listed)
            self.assertEqual(0, r.returncode, r.stdout)
            self.assertIn(b"OK: 2 entries in 1 data blocks", r.stdout, listed)
        merged = self.path("dup.sst")
        r = run("merge", merged, table, table, self.path("link.sst"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(once, run("scan", merged).stdout)

    def test_damaged_files_give_one_line_errors(self):
        table = self.build("ok", self.entries)
        with open(table, "rb") as f:
            data = f.read()
        for name, content in [("short", data[:59]), ("garbage", b"x" * 500),
                              ("cut", data[:-1]), ("empty", b"")]:
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(content)
            for args in (["info", path], ["verify", path], ["scan", path],
                         ["get", path, "k"]):
                r = run(*args)
                self.assertEqual(1, r.returncode, (name, args))
                self.assertEqual(1, r.stderr.count(b"\n"), (name, r.stderr))
                self.assertTrue(r.stderr.startswith(b"sstable: "))
        bad_codec = data[:-8] + b"\x00\x00\x00\x09" + data[-4:]
        path = self.path("codec9")
        with open(path, "wb") as f:
            f.write(bad_codec)
        for args in (["scan", path], ["get", path, "k"], ["verify", path]):
            r = run(*args)
            self.assertEqual(1, r.returncode, args)
        self.assertIn(b"unsupported codec number 9", run("scan", path).stderr)
        self.assertIn(b"unknown(9)", run("info", path).stdout)
        r = run("info", self.path("missing"))
        self.assertEqual(1, r.returncode)
        self.assertIn(b"No such file", r.stderr)

    def test_block_offsets_far_apart_are_refused(self):
        table = self.build("far", [(b"a", b"1"), (b"b", b"2")])
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # Index entry 0's offset becomes -2^63: its distance to the file
        # info overflows a 64-bit difference.
        index = int.from_bytes(data[-44:-36], "big")
        data[index + 8:index + 16] = (2**63).to_bytes(8, "big")
        with open(table, "wb") as f:
            f.write(bytes(data))
        r = run("info", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"entries:", r.stdout)  # the report comes first
        self.assertNotIn(b"block stored size", r.stdout)
        self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
        self.assertIn(b"data index entry 0: block range outside the file: "
                      b"offset -9223372036854775808", r.stderr)
        r = run("verify", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"block range outside the file", r.stdout)
        self.assertIn(b"FAILED", r.stdout)

    def test_get_reads_keys_from_standard_input(self):
        long_key = b"L" * (200 << 10)
        entries = self.entries[:50] + [(long_key, b"long value")]
        source = self.path("in.txt")
        with open(source, "w") as f:
            f.write(self.lines(entries))
        table = self.path("keys.sst")
        r = run("build", table, "--input", source)
        self.assertEqual(0, r.returncode, r.stderr)
        first = {}
        for k, v in entries:
            first.setdefault(k, v)
        keys = [long_key, entries[3][0], b"absent", entries[7][0]]
        for hex_mode in (False, True):
            fmt = (lambda b: b.hex()) if hex_mode else escape
            stdin = "".join(fmt(k) + "\n" for k in keys).encode()
            r = run("get", table, "-", *(["--hex"] if hex_mode else []),
                    stdin=stdin)
            self.assertEqual(2, r.returncode, r.stderr)
            self.assertEqual("".join(fmt(first[k]) + "\n"
                                     for k in keys if k in first).encode(),
                             r.stdout)
            self.assertEqual(b"sstable: key not found: " +
                             fmt(b"absent").encode() + b"\n", r.stderr)
        # Long keys are shortened in messages.
        r = run("get", table, "-", stdin=b"M" * 100000 + b"\n")
        self.assertEqual(2, r.returncode)
        self.assertEqual(b"sstable: key not found: " + b"M" * 48 +
                         b"... (100000 bytes)\n", r.stderr)

    def test_verify_reports_an_unknown_format_version(self):
        table = self.build("v7.sst", self.entries[:20])
        with open(table, "rb") as f:
            data = f.read()
        with open(table, "wb") as f:
            f.write(data[:-4] + b"\x00\x00\x00\x07")
        r = run("verify", table)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"unknown format version 7", r.stdout)

    def test_block_checksums_catch_a_flipped_byte(self):
        entries = [(b"k%05d" % i, b"value-%05d" % i) for i in range(3000)]
        for codec in ["none", "snappy"]:
            table = self.build("sums-" + codec, entries, "--codec", codec,
                               "--block-size", "1024")
            plain = self.build("plain-" + codec, entries, "--codec", codec,
                               "--block-size", "1024", "--no-checksums")
            info = run("info", table).stdout.decode()
            self.assertIn("block checksums:         XXH3-64 of each of the",
                          info)
            self.assertIn("metadata:                0 item(s)", info)
            self.assertIn("block checksums:         none",
                          run("info", plain).stdout.decode())
            self.assertIn(b"block checksums match", run("verify", table).stdout)
            self.assertIn(b"no block checksums", run("verify", plain).stdout)
            with open(plain, "rb") as f:
                plain_bytes = f.read()
            with open(table, "rb") as f:
                data = bytearray(f.read())
            # The plain table is the checksummed one without the item.
            info_offset = int.from_bytes(data[-52:-44], "big")
            self.assertEqual(bytes(data[:info_offset]),
                             plain_bytes[:info_offset])
            # Flip one byte inside the data of a block in the middle.
            pos = info_offset // 2
            data[pos] ^= 0x01
            damaged = self.path("damaged-" + codec)
            with open(damaged, "wb") as f:
                f.write(bytes(data))
            r = run("verify", damaged)
            self.assertEqual(1, r.returncode, codec)
            self.assertRegex(r.stdout.decode(),
                             r"block \d+ at offset \d+: checksum mismatch")
            r = run("scan", damaged)
            self.assertEqual(1, r.returncode, codec)
            self.assertIn(b"checksum mismatch", r.stderr)
            keys = "".join(escape(k) + "\n" for k, _ in entries)
            r = run("get", damaged, "-", stdin=keys.encode())
            self.assertEqual(1, r.returncode, codec)
            self.assertIn(b"checksum mismatch", r.stderr)


class DamagedReadTest(SetsCase):
    """Reading commands over tables the library refuses in part."""

    def damaged_table(self):
        table = self.path("damaged")
        r = run("build", table, "--block-size", "256",
                stdin=self.text(self.entries))
        self.assertEqual(0, r.returncode, r.stderr)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        blocks = [i for i in range(len(data)) if data[i:i + 8] == b"DATABLK*"]
        data[blocks[20]:blocks[20] + 8] = b"XXXXXXXX"
        with open(table, "wb") as f:
            f.write(bytes(data))
        return table

    def test_damaged_block_fails_scan_and_get(self):
        table = self.damaged_table()
        for tables in (table, table + "," + self.build_other()):
            r = run("scan", tables)
            self.assertEqual(1, r.returncode, tables)
            self.assertGreater(r.stdout.count(b"\n"), 10)  # what was read
            self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
            self.assertIn(table.encode() + b": block 20", r.stderr)
        # The first key of the damaged block cannot be looked up.
        model = sorted(self.entries)
        r = run("scan", table, "--keys-only")
        lost = model[len(r.stdout.splitlines())][0]
        r = run("get", table, escape(lost))
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn(b"block 20", r.stderr)

    def build_other(self):
        other = self.path("other")
        r = run("build", other, stdin=b"zz\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        return other

    def test_info_fails_when_the_library_refuses(self):
        table = self.path("t")
        r = run("build", table, stdin=b"a\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        with open(table, "rb") as f:
            data = bytearray(f.read())
        # The data index is cut out while the trailer still counts one
        # block; the file info stays intact.
        trailer = len(data) - 60
        index = int.from_bytes(data[trailer + 16:trailer + 24], "big")
        with open(table, "wb") as f:
            f.write(bytes(data[:index] + data[trailer:]))
        r = run("info", table)
        self.assertEqual(1, r.returncode, r.stdout)
        self.assertIn(b"entries:", r.stdout)  # the report comes first
        self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
