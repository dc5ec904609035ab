#!/usr/bin/env bash
# Speed on real depth frames: one prepared object and catalogues of 2, 4 and 8
# objects per frame, the stage split and the objects found. Usage:
# scripts/bench-real-speed.sh [BUILD_DIR]  (BENCH_REPEAT=N runs each N times, 2;
# BENCH_OPTIONS="--voted-poses 0" adds options to every run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build first (scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release)" src/viewmatch tools/views/viewmatch-views
export OMP_WAIT_POLICY=passive
py=python3
"$py" -c "import numpy" 2> /dev/null || py=/usr/bin/python3
"$py" -c "import numpy" 2> /dev/null || { echo "bench-real-speed: needs numpy (apt-get install python3-numpy)" >&2; exit 1; }
exec "$py" "$root/scripts/bench_real_speed.py" "$root" "$build"
