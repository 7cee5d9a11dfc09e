#!/usr/bin/env bash
# Installs the binding with pip into a fresh virtual environment (offline,
# from this tree, reusing the CMake build directory $2) and runs the
# binding's tests against the installed package from another directory,
# with no SSTABLE_LIBRARY and no PYTHONPATH.
#   pip_install_test.sh SOURCE_DIR BUILD_DIR PYTHON
set -euo pipefail
src="$1" build="$2" python="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset SSTABLE_LIBRARY PYTHONPATH SSTABLE_EXPECT_SPEEDUPS
"$python" -m venv --system-site-packages "$work/venv"
SSTABLE_CMAKE_BUILD_DIR="$build" "$work/venv/bin/python" -m pip install \
  --quiet --no-index --no-build-isolation --no-cache-dir "$src"
cd "$work"
# The package must come from the environment, with its extension bound.
"$work/venv/bin/python" -P - <<'PY'
import sstable, sstable._native as n, sys
assert sstable.__file__.startswith(sys.prefix), sstable.__file__
n.library()
assert n.speedups is not None, "the extension did not load"
print("installed:", sstable.__file__)
PY
# -P: the tests' own directory (with the source package) is not on the path.
for t in sstable_test sstable_ext_test; do
  SSTABLE_EXPECT_SPEEDUPS=1 "$work/venv/bin/python" -P "$src/python/$t.py"
done
