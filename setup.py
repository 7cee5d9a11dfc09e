"""Builds the native parts of the sstable package through the project's CMake.

`pip install --no-build-isolation .` runs this: CMake builds the shared
library (libsstable.so) and the CPython extension (sstable._speedups) for
the interpreter that runs pip, and both are copied into the installed
package, where the binding finds them without any environment variable.
Everything comes from the local tree and Debian's packages; nothing is
downloaded.

SSTABLE_CMAKE_BUILD_DIR names an existing CMake build directory to reuse
(the test suite installs from the tree it has just built); otherwise the
build goes to build-pip/ in the source tree.
"""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))


def _cmake_build(build_dir):
    """Configures (when new) and builds the library and the extension."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release", "-DSSTABLE_TESTS=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
    subprocess.check_call(["cmake", "--build", build_dir, "-j", jobs,
                           "--target", "sstable", "sstable_speedups"])


def _native_files(build_dir):
    """The real shared library file and the extension module."""
    lib = os.path.realpath(os.path.join(build_dir, "libsstable.so"))
    ext = glob.glob(os.path.join(build_dir, "_speedups*.so"))
    if not os.path.exists(lib) or len(ext) != 1:
        raise RuntimeError("the CMake build in %s made no library or extension"
                           % build_dir)
    return lib, ext[0]


class BuildWithNative(build_py):
    """build_py, then the native library and extension into the package."""

    def run(self):
        super().run()
        build_dir = os.environ.get("SSTABLE_CMAKE_BUILD_DIR") or os.path.join(
            ROOT, "build-pip")
        _cmake_build(build_dir)
        lib, ext = _native_files(build_dir)
        package = os.path.join(self.build_lib, "sstable")
        # The binding looks for libsstable.so first in its own directory.
        shutil.copyfile(lib, os.path.join(package, "libsstable.so"))
        shutil.copyfile(ext, os.path.join(package, os.path.basename(ext)))


class NativeDistribution(Distribution):
    """Marks the wheel as platform-specific: it carries native code."""

    def has_ext_modules(self):
        return True


os.makedirs(os.path.join(ROOT, "build-pip"), exist_ok=True)
setup(cmdclass={"build_py": BuildWithNative}, distclass=NativeDistribution,
      # setuptools' own work files stay out of CMake's build/ directory.
      options={"build": {"build_base": os.path.join("build-pip", "setuptools")},
               "egg_info": {"egg_base": "build-pip"}})
