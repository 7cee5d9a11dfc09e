# gdb script of bench/lookup_path.sh: stops at sst_get, then steps (`step`,
# into every call with line information) until the file read
# (FilePosix::ReadAt, or pread), and prints each step that executes a
# source file of the repository as "FILE:LINE FUNCTION". Steps in the
# standard library and system headers are skipped from the record but
# stepped through, so repository code they call back is seen.
import os

import gdb

REPO = os.path.realpath(os.environ["LOOKUP_PATH_REPO"])
MAX_STEPS = int(os.environ.get("LOOKUP_PATH_MAX_STEPS", "200000"))
STOP = ("FilePosix::ReadAt", "pread", "pread64", "__libc_pread", "__pread64")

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
    if path.startswith(REPO + "/"):
        out.write("%s:%d %s\n" % (os.path.relpath(path, REPO), sal.line, name))
    if any(s in name for s in STOP):
        out.write("END\n")
        break
    gdb.execute("step", to_string=True)
out.close()
gdb.execute("kill")
