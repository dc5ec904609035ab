#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in an optimised
# build and in an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# compiles the fuzz targets with clang (without running them) so they keep building.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CTEST_OUTPUT_ON_FAILURE=1

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVIEWMATCH_BUILD_TESTS=ON
(cd build/release && ctest -j2)
# The Python module, built above: its tests against the build tree, with the
# Python that Debian's pybind11 and numpy serve.
PYTHONDONTWRITEBYTECODE=1 VIEWMATCH_BUILD="$root/build/release" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
# The library as another project uses it: installed, found, linked, run.
bash scripts/check-example.sh build/release

# The sanitizer build stops at the first report: a sanitizer finding fails the run.
export ASAN_OPTIONS="halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# -O1 with line tables only: the sanitizers' usual level, and a compile about
# half as long as -O2 with full debug information; reports keep file and line.
bash scripts/build.sh build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVIEWMATCH_SANITIZE=ON -DVIEWMATCH_BUILD_TESTS=ON
(cd build/sanitize && ctest -j2)

# The fuzz targets compile their sources on their own: built here, they cannot
# rot unseen. Fuzzing itself is scripts/fuzz.sh SECONDS.
bash scripts/fuzz.sh 0
