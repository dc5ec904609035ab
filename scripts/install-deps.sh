#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the demo need
# and this machine lacks. Run as root (or with sudo available).
set -euo pipefail
packages=(cmake make g++ pkg-config libpcl-dev libgtest-dev libx11-dev xvfb xauth x11-utils xdotool imagemagick)
# zlib for the library's depth PNG reader.
packages+=(zlib1g-dev)
# JSON reading and writing for the companion tools.
packages+=(nlohmann-json3-dev)
# libFuzzer (clang and its runtime) for scripts/fuzz.sh.
packages+=(clang libclang-rt-14-dev)
# The Python module (pybind11), its tests, and pip install . without network.
packages+=(python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-setuptools python3-wheel)
# Dask's distributed, for examples/dask_batch.py and its test.
packages+=(python3-distributed)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
