#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite.
#   scripts/test.sh            regular build in build/
#   scripts/test.sh asan       AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/ (threaded tests)
#   scripts/test.sh fuzz       clang libFuzzer build in build-fuzz/, short runs
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh

# Names of the ctest tests carrying label $2 in build directory $1.
labelled_tests() {
  ctest --test-dir "$1" -N -L "$2" | awk '/Test +#/ {print $3}'
}

mode="${1:-plain}"
jobs="${JOBS:-$(nproc)}"
case "$mode" in
  plain)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"
    ;;
  asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSSTABLE_SANITIZE=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE no_sanitizer
    ;;
  tsan)
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSSTABLE_TSAN=ON >/dev/null
    # Only the threaded tests run here; their names are their targets.
    cmake --build build-tsan -j"$jobs" --target $(labelled_tests build-tsan threads)
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L threads
    ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSSTABLE_FUZZ=ON -DSSTABLE_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j"$jobs" --target $(labelled_tests build-fuzz fuzz | sed 's/^fuzz_//')
    ctest --test-dir build-fuzz --output-on-failure -L fuzz
    ;;
  *)
    echo "usage: $0 [plain|asan|tsan|fuzz]" >&2
    exit 2
    ;;
esac
