#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds small consumers
# against it: with CMake (find_package, shared and static) and with
# pkg-config (C++ and C); runs them, the installed tool and the installed
# Python binding.
#   install_test.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/sstable_install_test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

echo "== CMake consumer"
cmake -S "$here/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j2 >/dev/null
"$work/build/consumer" "$work/cmake.sst"
"$work/build/consumer_static" "$work/cmake_static.sst"
"$work/build/consumer_c" "$work/cmake_c.sst"
"$work/build/consumer_c_static" "$work/cmake_c_static.sst"

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
c++ -std=c++17 "$here/consumer/consumer.cc" -o "$work/pc_consumer" \
  $(pkg-config --cflags --libs sstable) -Wl,-rpath,"$prefix/lib"
"$work/pc_consumer" "$work/pc.sst"
cc "$here/consumer/consumer.c" -o "$work/pc_consumer_c" \
  $(pkg-config --cflags --libs sstable) -Wl,-rpath,"$prefix/lib"
"$work/pc_consumer_c" "$work/pc_c.sst"
# The README's static C example: libsstable.a linked whole (it registers its
# classes at load time), the rest from Libs.private.
cc "$here/consumer/consumer.c" -o "$work/pc_consumer_c_static" \
  $(pkg-config --cflags sstable) -Wl,--whole-archive "$prefix/lib/libsstable.a" \
  -Wl,--no-whole-archive $(pkg-config --static --libs-only-l sstable | sed 's/-lsstable//')
"$work/pc_consumer_c_static" "$work/pc_c_static.sst"

echo "== installed tool and Python binding"
"$prefix/bin/sstable" get "$work/cmake.sst" alpha
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3  # the build's interpreter
env -u SSTABLE_LIBRARY PYTHONPATH="$prefix/lib/python3/dist-packages" \
  "$python" -c "
import glob, sstable
from sstable import _native
assert sstable.library_path().startswith('$prefix/lib/'), sstable.library_path()
with sstable.Table('$work/cmake.sst') as t:
    assert list(t) == [(b'alpha', b'1'), (b'beta', b'2')]
    assert t.get(b'beta') == b'2'
# The type hints are marked as the pip install marks them.
import os
assert os.path.isfile('$prefix/lib/python3/dist-packages/sstable/py.typed')
# An installed fast path is the one in use.
installed = glob.glob('$prefix/lib/python3/dist-packages/sstable/_speedups*')
assert (_native.speedups is not None) == bool(installed), installed
print('python ok')
"
echo "install test passed"
