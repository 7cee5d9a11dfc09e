"""End-to-end tests of the `sstable` tool's building commands: `build` (its
options, failures, threads, interrupted and concurrent builds, bloom
filters), `build --memory-limit` and `merge`.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable; the helpers are in cli_common.py.
"""

import os
import resource
import signal
import subprocess
import unittest

from cli_common import (TOOL, SANITIZED, escape, run, wait_for, ToolCase,
                       SetsCase)


class BuildTest(ToolCase):
    """build: options, failures, threads, live and killed builds."""

    def test_failed_builds_name_the_cause_once(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        def one_descriptor():
            # Beside the standard streams, one: the loader's, then the
            # source table's (opened once), none left for the output.
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        big = "".join("k%06d\t%s\n" % (i, "v" * 40) for i in range(3000))
        source = self.build("source.sst", [(b"k%06d" % i, b"v" * 40)
                                           for i in range(3000)])
        nodir = self.path("no/such")
        cases = [
            # (what, command line, input, limit, message after "sstable: ")
            ("file size limit", ["build", "OUT"], big, small_files,
             "cannot write OUT: File too large"),
            ("file size limit, sorted", ["build", "OUT", "--sorted"], big,
             small_files, "cannot write OUT: File too large"),
            ("file size limit, spilled",
             ["build", "OUT", "--memory-limit", "4096"], big, small_files,
             "cannot write OUT: File too large"),
            ("file size limit, merge", ["merge", "OUT", source], "",
             small_files, "cannot write OUT: File too large"),
            ("file size limit, shard set",
             ["shard", "OUT", "--shards", "2"], big, small_files,
             "cannot write OUT-0000"),
            ("missing directory", ["build", nodir + "/t.sst"], big, None,
             "output directory %s does not exist" % nodir),
            ("empty build", ["build", "OUT"], "", None,
             "the input holds no entries; no table written"),
        ]
        # UndefinedBehaviorSanitizer needs a free descriptor (a pipe) to
        # check an object's type, so with none left it reports a false
        # "invalid vptr"; the case runs in the plain build only.
        if not SANITIZED:
            cases.append(
                ("no descriptor", ["merge", "OUT", source], "", one_descriptor,
                 "cannot write OUT: Too many open files"))
        for what, args, text, limit, message in cases:
            out = self.path("out-%d.sst" % len(os.listdir(self.dir)))
            args = [a.replace("OUT", out) for a in args]
            r = run(*args, stdin=text.encode(), preexec_fn=limit)
            self.assertEqual(1, r.returncode, what)
            want = ("sstable: " + message.replace("OUT", out)).encode()
            self.assertTrue(r.stderr.startswith(want), (what, r.stderr))
            # The path a message names is named once.
            for named in (out, source, nodir):
                self.assertLessEqual(r.stderr.count(named.encode()), 1,
                                     (what, r.stderr))
            self.assertFalse(os.path.exists(out), what)

    def test_build_option_limits_and_defaults_are_the_librarys(self):
        text = "".join("k%05d\tvalue\n" % i for i in range(3000)).encode()
        refused = [
            (["--block-size", "0"], "block size must be 1 to 1073741824, "
             "not 0"),
            (["--block-size", "1073741825"], "block size must be 1 to "
             "1073741824, not 1073741825"),
            (["--threads", "0"], "threads must be 1 to 256, not 0"),
            (["--threads", "257"], "threads must be 1 to 256, not 257"),
            (["--codec", "brotli"], "unknown codec brotli (none, lzo, zlib,"
             " gzip or snappy)"),
            (["--sorted", "--memory-limit", "4096"],
             "a memory limit has no use"),
        ]
        for options, message in refused:
            r = run("build", self.path("x.sst"), *options, stdin=text)
            self.assertEqual(1, r.returncode, options)
            self.assertIn(message.encode(), r.stderr, options)
        for shards in ("0", "100000"):
            r = run("shard", self.path("set"), "--shards", shards, stdin=text)
            self.assertEqual(1, r.returncode, shards)
            self.assertIn(b"shard count must be 1 to 99999, not " +
                          shards.encode(), r.stderr)
        self.assertEqual([], os.listdir(self.dir))
        for options in (["--block-size", "1"], ["--block-size", "1073741824"],
                        ["--threads", "1"], ["--threads", "256"],
                        ["--memory-limit", "0"], ["--codec", "snappy"]):
            r = run("build", self.path("ok.sst"), *options, stdin=text)
            self.assertEqual(0, r.returncode, (options, r.stderr))
        # The defaults: the file of the library's defaults given by hand.
        files = {}
        for name, options in (("default", []),
                              ("given", ["--block-size", "4096",
                                         "--codec", "none"]),
                              ("64k", ["--block-size", "65536"])):
            r = run("build", self.path(name), *options, stdin=text)
            self.assertEqual(0, r.returncode, r.stderr)
            with open(self.path(name), "rb") as f:
                files[name] = f.read()
        self.assertEqual(files["default"], files["given"])
        self.assertNotEqual(files["default"], files["64k"])

    def test_build_failures_leave_nothing(self):
        out = self.path("fail")
        cases = [
            (["--sorted"], b"b\t1\na\t2\n"),
            ([], b"a\t1\nno tab\n"),
            ([], b""),
            (["--codec", "brotli"], b"a\t1\n"),
            (["--block-size", "-3"], b"a\t1\n"),
            (["--meta", "novalue"], b"a\t1\n"),
        ]
        for options, stdin in cases:
            r = run("build", out, *options, stdin=stdin)
            self.assertEqual(1, r.returncode, options)
            self.assertEqual(1, r.stderr.count(b"\n"), r.stderr)
            self.assertEqual([], os.listdir(self.dir), options)
        r = run("build", self.path("nodir/x"), stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"does not exist", r.stderr)

    def test_build_from_input_file_prints_summary(self):
        source = self.path("input.txt")
        with open(source, "w") as f:
            f.write(self.lines(self.entries))
        r = run("build", self.path("from-file"), "--input", source)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertRegex(r.stdout.decode(),
                         r"^built .*: %d entries, \d+ data blocks" %
                         len(self.entries))

    def test_lost_output_is_a_write_error(self):
        table = self.build("w.sst", self.entries)
        key = escape(self.entries[0][0])
        commands = [["scan", table], ["get", table, key], ["info", table],
                    ["verify", table], ["build", self.path("b.sst")],
                    ["demo", "--entries", "50"]]
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        for command in commands:
            for out, reason in [(full, b"No space left on device"),
                                (subprocess.DEVNULL, None)]:
                r = run(*command, stdin=b"a\t1\n", stdout=out)
                if reason is None:
                    self.assertEqual(0, r.returncode, (command, r.stderr))
                    continue
                self.assertEqual(1, r.returncode, command)
                self.assertEqual(b"sstable: write error: " + reason + b"\n",
                                 r.stderr, command)
            # A closed standard output.
            r = subprocess.run([TOOL] + command, input=b"a\t1\n",
                               stderr=subprocess.PIPE,
                               preexec_fn=lambda: os.close(1))
            self.assertEqual(1, r.returncode, command)
            self.assertIn(b"write error: Bad file descriptor", r.stderr)

    def test_table_write_failure_names_the_reason(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        lines = self.lines(self.entries).encode()
        for options in ([], ["--sorted"]):
            out = self.path("big.sst")
            stdin = lines if not options else self.lines(self.model()).encode()
            r = run("build", out, *options, stdin=stdin, preexec_fn=limit)
            self.assertEqual(1, r.returncode, options)
            self.assertEqual(b"sstable: cannot write " + out.encode() +
                             b": File too large\n", r.stderr)
            self.assertEqual([], os.listdir(self.dir), options)

    def test_temporary_file_is_never_written_through(self):
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("precious")
        for options in ([], ["--sorted"]):
            out = self.path("out.sst")
            os.symlink(victim, out + ".sstmp")
            r = run("build", out, *options, stdin=b"a\t1\n")
            self.assertEqual(1, r.returncode)
            self.assertIn(b"out.sst.sstmp: is a symbolic link", r.stderr)
            with open(victim) as f:
                self.assertEqual("precious", f.read())
            self.assertFalse(os.path.exists(out))
            self.assertTrue(os.path.islink(out + ".sstmp"))
            os.unlink(out + ".sstmp")
        # A leftover of a killed build does not block the next one.
        with open(self.path("out.sst.sstmp"), "wb") as f:
            f.write(b"x" * 10000)
        self.build("out.sst", self.entries[:5])
        self.assertEqual(self.lines(sorted(self.entries[:5])).encode(),
                         run("scan", self.path("out.sst")).stdout)
        self.assertFalse(os.path.exists(self.path("out.sst.sstmp")))

    def test_threads_option_reaches_the_build(self):
        # A streaming build runs the tool's thread, N - 1 that parse the
        # input and, from its first cut blocks, N - 1 that compress and
        # write them; N = the cores it may use unless --threads says.
        cores = min(len(os.sched_getaffinity(0)), 256)
        lines = self.lines(self.model()).encode()
        files = []
        for options, threads in (([], cores), (["--threads", "1"], 1),
                                 (["--threads", "3"], 3)):
            out = self.path("t%d.sst" % threads)
            p = subprocess.Popen([TOOL, "build", out, "--sorted", "--codec",
                                  "snappy", "--block-size", "512"] + options,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            # Enough lines for the first blocks to be cut.
            p.stdin.write(lines[:20000])
            p.stdin.flush()
            expected = 1 if threads == 1 else 2 * threads - 1
            task = "/proc/%d/task" % p.pid
            wait_for(lambda: len(os.listdir(task)) == expected)
            self.assertEqual(expected, len(os.listdir(task)), options)
            p.stdin.write(lines[20000:])
            _, err = p.communicate()
            self.assertEqual(0, p.returncode, err)
            with open(out, "rb") as f:
                files.append(f.read())
        self.assertEqual([files[0]] * 3, files)
        for bad in ("0", "257", "x"):
            r = run("build", self.path("bad.sst"), "--threads", bad,
                    stdin=b"a\t1\n")
            self.assertEqual(1, r.returncode, bad)
            self.assertIn(b"--threads", r.stderr)
            self.assertEqual(1, r.stderr.count(b"\n"))
        self.assertFalse(os.path.exists(self.path("bad.sst")))

    def test_parsed_input_keeps_line_numbers_and_order(self):
        # Input parsed by several threads in pieces of about 1 MiB gives the
        # table and the line numbers of the single-threaded read.
        lines = b"".join(b"k%07d\t%s\n" % (i * 7919 % 60000, b"v" * (i % 40))
                         for i in range(60000))
        tables = []
        for options in (["--threads", "1"], ["--threads", "4"]):
            out = self.path("p%s.sst" % options[1])
            r = run("build", out, *options, stdin=lines + b"last\t1")
            self.assertEqual(0, r.returncode, r.stderr)
            with open(out, "rb") as f:
                tables.append(f.read())
            r = run("build", self.path("bad.sst"), *options,
                    stdin=lines + b"no tab here\n" + lines)
            self.assertEqual(1, r.returncode)
            self.assertIn(b"line 60001: ", r.stderr)
            r = run("build", self.path("bad.sst"), "--sorted", *options,
                    stdin=lines)
            self.assertEqual(1, r.returncode)
            self.assertIn(b"line 9: key out of order", r.stderr)
        self.assertEqual(tables[0], tables[1])
        self.assertFalse(os.path.exists(self.path("bad.sst")))

    def test_second_live_build_of_one_output_fails_at_once(self):
        out = self.path("shared.sst")
        first = subprocess.Popen([TOOL, "build", out, "--sorted"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        first.stdin.write(b"a\t1\n")
        first.stdin.flush()
        wait_for(lambda: os.path.exists(out + ".sstmp"))
        for options in ([], ["--sorted"]):
            r = run("build", out, *options, stdin=b"b\t2\n")
            self.assertEqual(1, r.returncode)
            self.assertIn(b"is being written by another writer", r.stderr)
            self.assertTrue(os.path.exists(out + ".sstmp"))
        first.stdin.write(b"c\t3\n")
        _, err = first.communicate()
        self.assertEqual(0, first.returncode, err)
        self.assertEqual(b"a\t1\nc\t3\n", run("scan", out).stdout)
        self.assertEqual(["shared.sst"], os.listdir(self.dir))

    def test_killed_build_is_taken_over_by_the_next(self):
        out = self.path("killed.sst")
        p = subprocess.Popen([TOOL, "build", out, "--sorted",
                              "--block-size", "1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdin.write(self.lines(
            [(b"k%07d" % i, b"v" * 100) for i in range(4000)]).encode())
        p.stdin.flush()
        wait_for(lambda: os.path.exists(out + ".sstmp") and
                 os.path.getsize(out + ".sstmp") > 0)
        # A second live build of the same output fails at once.
        r = run("build", out, stdin=b"a\t1\n")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"is being written by another writer", r.stderr)
        p.kill()
        p.communicate()
        self.assertEqual(["killed.sst.sstmp"], os.listdir(self.dir))
        # No pattern matches what the killed build left.
        self.assertEqual(1, run("scan", self.path("killed*")).returncode)
        r = run("build", out, stdin=b"a\t1\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["killed.sst"], os.listdir(self.dir))
        self.assertEqual(b"a\t1\n", run("scan", self.path("killed*")).stdout)

    def test_interrupted_sorted_build_removes_its_temporary_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            out = self.path("int.sst")
            p = subprocess.Popen([TOOL, "build", out, "--sorted",
                                  "--block-size", "1"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            # More than the file's write buffer (256 KiB), so that bytes
            # reach the temporary file while the tool waits for input.
            p.stdin.write(self.lines(
                [(b"k%07d" % i, b"v" * 100) for i in range(4000)]).encode())
            p.stdin.flush()
            wait_for(lambda: os.path.exists(out + ".sstmp") and
                     os.path.getsize(out + ".sstmp") > 0)
            p.send_signal(sig)  # while it waits for more input
            p.communicate()
            self.assertEqual(-sig, p.returncode)
            self.assertEqual([], os.listdir(self.dir))

    def test_bloom_filter_option(self):
        entries = [(b"k%05d" % i, b"value-%05d" % i) for i in range(3000)]
        table = self.build("bloom", entries, "--bloom")
        plain = self.build("plain", entries)
        info = run("info", table).stdout.decode()
        # 10 bits for each of the 3000 keys.
        self.assertIn("bloom filter:            3750 bytes, 7 probes, "
                      "10.0 bits per entry (sstable.BLOOM)", info)
        self.assertIn("metadata:                0 item(s)", info)
        self.assertNotIn("bloom filter:", run("info", plain).stdout.decode())
        self.assertEqual(3760 + 18, os.path.getsize(table) -
                         os.path.getsize(plain))
        r = run("verify", table)
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertIn(b"bloom filter admits every key", r.stdout)
        keys = "".join(escape(k) + "\n" for k, _ in entries[::7])
        r = run("get", table, "-", stdin=keys.encode())
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("get", plain, "-", stdin=keys.encode()).stdout,
                         r.stdout)
        self.assertEqual(2, run("get", table, "k99999").returncode)
        # One flipped bit in the filter's bits: verify names it, readers
        # refuse the table rather than trust it.
        with open(table, "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"\x01\x07", data.index(b"sstable.BLOOM"))
        data[at + 100] ^= 0x04
        damaged = self.path("damaged")
        with open(damaged, "wb") as f:
            f.write(bytes(data))
        r = run("verify", damaged)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"table: bloom filter: damaged", r.stdout)
        self.assertIn("bloom filter:            damaged",
                      run("info", damaged).stdout.decode())
        r = run("get", damaged, "k00001")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"bloom filter is damaged", r.stderr)
        # shard and merge write it when asked.
        out = self.path("set")
        r = run("shard", out, "--shards", "3", "--bloom",
                stdin=self.lines(entries).encode())
        self.assertEqual(0, r.returncode, r.stderr)
        r = run("verify", out + "-*")
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual(3, r.stdout.count(b"bloom filter admits every key"))
        merged = self.path("merged")
        r = run("merge", merged, table, plain, "--bloom")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"bloom filter:  ", run("info", merged).stdout)


class SpillMergeTest(SetsCase):
    """build --memory-limit and merge."""

    def test_memory_limit_build_scans_like_build(self):
        stdin = self.text(self.entries)  # about 170 KB of keys and values
        r = run("build", self.path("plain"), stdin=stdin)
        self.assertEqual(0, r.returncode, r.stderr)
        for limit in ["16K", "20000"]:
            r = run("build", self.path("spilled"), "--memory-limit", limit,
                    "--tmp-dir", self.path("tmp"), "--codec", "snappy",
                    stdin=stdin)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual(run("scan", self.path("plain")).stdout,
                             run("scan", self.path("spilled")).stdout)
            self.assertEqual([], os.listdir(self.path("tmp")))
        # 0, as for the library's other front ends: everything in memory,
        # no temporary table.
        r = run("build", self.path("in-memory"), "--memory-limit", "0",
                "--tmp-dir", self.path("tmp"), stdin=stdin)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("scan", self.path("plain")).stdout,
                         run("scan", self.path("in-memory")).stdout)
        for bad in ["12X", "M", "-5", "99999999999999999999G"]:
            r = run("build", self.path("bad"), "--memory-limit", bad,
                    stdin=stdin)
            self.assertEqual(1, r.returncode, bad)
            self.assertIn(b"--memory-limit", r.stderr)
        self.assertFalse(os.path.exists(self.path("bad")))

    def test_memory_limit_one_builds_under_few_descriptors(self):
        # A batch per entry: 5,000 temporary tables, merged as they
        # accumulate, within 64 open files.
        entries = self.entries[:5000]
        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        r = run("build", self.path("spilled"), "--memory-limit", "1",
                "--tmp-dir", self.path("tmp"), stdin=self.text(entries),
                preexec_fn=few_files)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"built %s: 5000 entries" % self.path("spilled").encode(),
                      r.stdout)
        r = run("build", self.path("plain"), stdin=self.text(entries))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(run("scan", self.path("plain")).stdout,
                         run("scan", self.path("spilled")).stdout)
        self.assertEqual([], os.listdir(self.path("tmp")))

    def test_merge_writes_the_merged_order(self):
        half = len(self.entries) // 2
        for name, part in (("a", self.entries[:half]),
                           ("b", self.entries[half:])):
            r = run("build", self.path(name), stdin=self.text(part))
            self.assertEqual(0, r.returncode, r.stderr)
        r = run("merge", self.path("m"), self.path("a"), self.path("b"),
                "--codec", "zlib", "--meta", "k=v")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b"merged 2 table(s)", r.stdout)
        self.assertEqual(self.text(sorted(self.entries)),
                         run("scan", self.path("m")).stdout)
        self.assertIn(b"k = v", run("info", self.path("m")).stdout)
        r = run("merge", self.path("n"), self.path("a"), self.path("missing"))
        self.assertEqual(1, r.returncode)
        self.assertFalse(os.path.exists(self.path("n")))


if __name__ == "__main__":
    unittest.main()
