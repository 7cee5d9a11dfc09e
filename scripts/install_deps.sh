#!/usr/bin/env bash
# Installs the Debian packages the library, its tests and benchmarks need.
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config python3 python3-dev
  zlib1g-dev liblzo2-dev libsnappy-dev libgflags-dev libgtest-dev
  libxxhash-dev
  libbenchmark-dev libleveldb-dev
  clang libclang-rt-14-dev
  python3-dask python3-distributed python3-pandas python3-plyvel
  python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
