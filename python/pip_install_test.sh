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
unset SSTABLE_LIBRARY PYTHONPATH
"$python" -m venv --system-site-packages "$work/venv"
SSTABLE_CMAKE_BUILD_DIR="$build" "$work/venv/bin/python" -m pip install \
  --quiet --no-index --no-build-isolation --no-cache-dir "$src"
cd "$work"
# The package must come from the environment, with its extension bound and
# its type marker.
"$work/venv/bin/python" -P - <<'PY'
import os, sstable, sstable._native as n, sys
assert sstable.__file__.startswith(sys.prefix), sstable.__file__
n.library()
assert n.speedups is not None, "the extension did not load"
assert os.path.isfile(os.path.join(os.path.dirname(sstable.__file__),
                                   "py.typed")), "no py.typed"
print("installed:", sstable.__file__)
PY
# The binding's tests under pytest. -P and --import-mode=importlib keep the
# tests' own directory (with the source package) off the path; the first
# test checks that the installed package is the one imported.
cat > "$work/installed_test.py" <<'PY'
import sys

import sstable


def test_the_installed_package_is_tested():
    assert sstable.__file__.startswith(sys.prefix), sstable.__file__
PY
"$work/venv/bin/python" -P -m pytest -q \
  -p no:cacheprovider --import-mode=importlib --rootdir "$work" \
  "$work/installed_test.py" "$src/python/sstable_test.py" \
  "$src/python/sstable_ext_test.py" "$src/python/sstable_split_test.py" \
  "$src/python/sstable_shards_test.py" "$src/python/sstable_native_test.py" \
  "$src/python/sstable_errors_test.py" \
  "$src/python/sstable_types_test.py"
