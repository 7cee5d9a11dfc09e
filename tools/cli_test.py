"""End-to-end tests of the `sstable` command-line tool as a whole: its
version, help, library flags, `demo` and how it refuses bad command lines.

The binary is taken from the SSTABLE_TOOL environment variable (set by
ctest) or ./build/tools/sstable; the helpers are in cli_common.py.
"""

import os
import re
import unittest

from cli_common import run, ToolCase


class VersionTest(unittest.TestCase):
    """The version the tool prints."""

    def test_version_is_the_projects(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            project = re.search(r"project\(sstable VERSION ([0-9.]+)",
                                f.read()).group(1)
        r = run("--version")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b"sstable %s\n" % project.encode(), r.stdout)


class ToolTest(ToolCase):
    """Help, flags, demo and refusals."""

    def test_library_flags_before_the_command(self):
        table = self.build("t.sst", [(b"k%04d" % i, b"v%04d" % i)
                                     for i in range(500)])
        # A value byte changed under its block's checksum: refused by
        # default, read with the check turned off.
        with open(table, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"v0250"))
            f.write(b"w")
        self.assertEqual(1, run("get", table, "k0250").returncode)
        for flag in ("--check_block_checksums=false",
                     "--nocheck_block_checksums"):
            r = run(flag, "get", table, "k0250")
            self.assertEqual(0, r.returncode, (flag, r.stderr))
            self.assertEqual(b"w0250\n", r.stdout)
        for args, message in (
                (["--no_such_flag=1"], b"unknown option --no_such_flag=1"),
                (["--sstable_max_open_files"],
                 b"unknown option --sstable_max_open_files"),
                (["--sstable_max_open_files=-1"], b"does not take this value"),
                (["--check_block_checksums=maybe"],
                 b"does not take this value")):
            r = run(*(args + ["get", table, "k0250"]))
            self.assertEqual(1, r.returncode, args)
            self.assertIn(message, r.stderr, args)

    def test_help_for_every_command(self):
        for command in ["build", "get", "scan", "info", "verify", "demo"]:
            r = run(command, "--help")
            self.assertEqual(0, r.returncode)
            self.assertIn(b"usage: sstable " + command.encode(), r.stdout)
        self.assertEqual(0, run("--help").returncode)
        self.assertEqual(1, run().returncode)
        r = run("frobnicate")
        self.assertEqual(1, r.returncode)
        self.assertEqual(1, r.stderr.count(b"\n"))

    def test_demo(self):
        r = run("demo", "--entries", "20000")
        self.assertEqual(0, r.returncode, r.stderr)
        text = r.stdout.decode()
        self.assertIn("entries:                 20000", text)
        self.assertIn("not found (absent key)", text)
        self.assertIn("OK: 20000 entries", text)

    def test_refusals_are_one_line_with_status_1(self):
        table = self.build("ok.sst", self.entries[:10])
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        missing, directory = self.path("missing"), self.dir
        cases = [
            # (arguments, standard input, expected message)
            (["build", ""], b"a\t1\n", "build needs an output path"),
            (["build", fifo], b"a\t1\n", fifo + ": not a regular file"),
            (["build", directory], b"a\t1\n", directory + ": is a directory"),
            (["build", self.path("o"), "--meta", "hfile.AVG_KEY_LEN=x"],
             b"a\t1\n", "--meta hfile.AVG_KEY_LEN: the key is reserved"),
            (["build", self.path("o"), "--meta", "hfile.COMPARATOR=evil"],
             b"a\t1\n", "--meta hfile.COMPARATOR: the key is reserved"),
            (["build", self.path("o"), "--meta", "sstable.BLOCK_XXH3_64=x"],
             b"a\t1\n", "--meta sstable.BLOCK_XXH3_64: the key is reserved"),
            (["build", self.path("o"), "--meta", "k=1", "--meta", "k=2"],
             b"a\t1\n", "--meta k is given more than once"),
            (["build", self.path("o")], b"a\t1\n\t\nb\t2\n",
             "line 2: an entry with an empty key and an empty value cannot "
             "be stored"),
            (["build", self.path("o"), "--sorted"], b"a\t1\n\t\n",
             "line 2: an entry with an empty key and an empty value"),
            (["get", table, "-", "--raw"], b"a\n", "--raw takes exactly one"),
            (["get", table, "-"], b"bad\\q\n", "line 1: key 'bad\\q'"),
        ]
        for command in (["info"], ["verify"], ["scan"], ["get", None, "k"]):
            for path, message in [(fifo, fifo + ": not a regular file"),
                                  (missing, missing + ": No such file"),
                                  (directory, directory + ": is a directory")]:
                args = [path if a is None else a for a in command]
                if len(args) == 1:
                    args.append(path)
                cases.append((args, b"", message))
        for args, stdin, message in cases:
            before = sorted(os.listdir(self.dir))
            r = run(*args, stdin=stdin)
            self.assertEqual(1, r.returncode, (args, r.stderr))
            self.assertEqual(1, r.stderr.count(b"\n"), (args, r.stderr))
            self.assertIn(("sstable: " + message).encode(), r.stderr, args)
            self.assertEqual(before, sorted(os.listdir(self.dir)), args)
        self.assertTrue(os.path.exists(fifo))

    def test_demo_refusals_and_small_tables(self):
        target = self.path("users.sst")
        with open(target, "w") as f:
            f.write("mine")
        r = run("demo", "--entries", "10", "--dir", self.dir)
        self.assertEqual(1, r.returncode)
        self.assertIn(b"users.sst already exists", r.stderr)
        with open(target) as f:
            self.assertEqual("mine", f.read())
        r = run("demo", "--entries", "10", "--dir", self.path("nonexistent"))
        self.assertEqual(1, r.returncode)
        self.assertIn(b"nonexistent: No such file or directory", r.stderr)
        self.assertNotIn(b"demo finished", r.stdout)
        for n in (1, 30, 1000):
            r = run("demo", "--entries", n)
            self.assertEqual(0, r.returncode, r.stderr)
            text = r.stdout.decode()
            scan = text.split("== range scan: 5 entries from ")[1]
            rows = [l for l in scan.split("\n")[1:] if l.startswith("user:")]
            self.assertEqual(min(5, n - n // 3), len(rows), n)


if __name__ == "__main__":
    unittest.main()
