# gdb script of bench/lookup_path.sh: stops at sst_get, then steps (`step`,
# into every call with line information) until the file read
# (FilePosix::ReadAt, or pread), or with LOOKUP_PATH_STOP=return until
# sst_get has returned to main, and prints each step that executes a
# source file of the repository as "FILE:LINE FUNCTION" (the read's first
# step included, main's not), then "END". Steps in the standard library
# and system headers are left out of the record but stepped through, so
# repository code they call back is seen.
import os

import gdb

REPO = os.path.realpath(os.environ["LOOKUP_PATH_REPO"])
MAX_STEPS = int(os.environ.get("LOOKUP_PATH_MAX_STEPS", "200000"))
WHOLE = os.environ.get("LOOKUP_PATH_STOP") == "return"
READS = ("FilePosix::ReadAt", "pread", "pread64", "__libc_pread", "__pread64")


def at_end(name):
    if WHOLE:
        return name == "main"
    return any(r in name for r in READS)


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("break sst_get")
gdb.execute("run", to_string=True)
out = open(os.environ["LOOKUP_PATH_OUT"], "w")
for _ in range(MAX_STEPS):
    frame = gdb.selected_frame()
    name = frame.name() or "?"
    sal = frame.find_sal()
    path = sal.symtab.fullname() if sal.symtab is not None else ""
    end = at_end(name)
    if path.startswith(REPO + "/") and not (end and WHOLE):
        out.write("%s:%d %s\n" % (os.path.relpath(path, REPO), sal.line, name))
    if end:
        out.write("END\n")
        break
    gdb.execute("step", to_string=True)
out.close()
gdb.execute("kill")
