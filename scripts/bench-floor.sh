#!/usr/bin/env bash
# The scene's resolution and normals beside the least work they need (one
# kd-tree, one exact k-nearest-neighbour query per point), on the performance
# benchmark's two scenes (about 300k and 1M points, the same seeded clouds as
# scripts/bench-performance.sh makes, in the same place).
#
#   bash scripts/bench-floor.sh [--quick] [BUILD_DIR]   (--quick: the 300k scene only)
#
# Needs bench/floor, built with -DVIEWMATCH_BUILD_BENCH=ON and libnanoflann-dev
# installed (installed here when missing). Not part of the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && { quick=1; shift; }
build="${1:-$root/build/release}"
[ -f /usr/include/nanoflann.hpp ] || { apt-get update -qq && apt-get install -y -qq libnanoflann-dev > /dev/null; }
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" bench/floor tools/scene/viewmatch-scene
export OMP_WAIT_POLICY=passive
work="$root/build/bench-performance"
scenes=("scene-300k 0.001")
[ "$quick" = 1 ] || scenes+=("scene-1m 0.00055")
for entry in "${scenes[@]}"; do
  read -r name spacing <<< "$entry"
  # As bench-performance.sh makes it.
  [ -f "$work/$name/scene/scene.pcd" ] || "$build/tools/scene/viewmatch-scene" "$work/$name/scene" --seed 11 \
    --spacing "$spacing" --target data/meshes/bunny.ply --count 2 --up +y \
    --distractor @box:0.09,0.06,0.12 --up +z --distractor @cylinder:0.035,0.15 --up +z \
    --distractor @torus:0.05,0.018 --up +z --distractor @sphere:0.045 > /dev/null 2>&1
  echo "== $name"
  "$build/bench/floor" "$work/$name/scene/scene.pcd" --repeat "${FLOOR_REPEAT:-5}"
  echo
done
echo "($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
