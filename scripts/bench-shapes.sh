#!/usr/bin/env bash
# Recognition benchmark over many shapes: 24 objects of different kinds (CAD
# parts with flat faces, holes and sharp edges from Debian's libcgal-demo
# meshes, figurines, boxes, cans and cylinders, thin parts; 3 to 50 cm) and
# six YCB-Video point models, sought with `viewmatch --robust` in seeded
# synthetic scenes (structured-light sensor, and the ideal sensor with 0.5 mm
# noise; several targets and kinds per scene, the other objects as clutter),
# in scenes and real captures without them, and in two real YCB-Video frames.
# Every reported object is scored by ADD-S at 10 % of the object's diameter.
# Prints per case each sought object's finds, the scores of right and wrong
# objects and the stage split, then recall and precision at the default score
# (0.7) and at 0 on the fitting objects, the held-out objects (every third of
# the list, fixed by name in scripts/bench_shapes.py) and the real frames;
# false objects where the object is absent; the cases whose objects differ
# across five RANSAC seeds; and whether preparing one object's own views sets
# any aside.
#
#   bash scripts/bench-shapes.sh [BUILD_DIR]    (default build/release, built
#                                               with -DVIEWMATCH_BUILD_BENCH=ON)
#
# BENCH_QUICK=1 runs a subset (four scenes, one seed, one RANSAC seed case).
# BENCH_SCENES="s01 s05" picks scenes, BENCH_SCENE_SEEDS (default "1 2") the
# structured-light scene seeds, BENCH_IDEAL_SEEDS (default "3") the ideal
# sensor's, BENCH_RANSAC_SEEDS (default "1 2 3 4 5"), BENCH_RANSAC_SCENES the
# scenes they run on, BENCH_SEEDS_RUN=0 skips them, BENCH_REAL=0 the real
# captures and frames. Each target is then followed through the stages with
# bench/where_lost (where recall is lost: matching, sampling, verification,
# conflicts, score), unless BENCH_WHERE_LOST=0. Work files (meshes, views, scenes, reports) go to
# build/bench-shapes; nothing derived from the shared data is kept elsewhere.
# Not part of the tests: about 25 minutes on 2 cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" src/viewmatch tools/views/viewmatch-views tools/scene/viewmatch-scene
export OMP_WAIT_POLICY=passive
# The CGAL demo meshes and numpy, from Debian's archive when missing (as root).
if [ ! -e /usr/share/doc/libcgal-demo/data.tar.gz ] || ! /usr/bin/python3 -c "import numpy" 2> /dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -q libcgal-demo python3-numpy > /dev/null ||
      { apt-get update -q > /dev/null && apt-get install -y -q libcgal-demo python3-numpy > /dev/null; }
  fi
fi
# A Python with numpy: the first python3 on the PATH, else Debian's.
py=python3
"$py" -c "import numpy" 2> /dev/null || py=/usr/bin/python3
"$py" -c "import numpy" 2> /dev/null || { echo "bench-shapes: needs numpy (apt-get install python3-numpy)" >&2; exit 1; }
exec "$py" "$root/scripts/bench_shapes.py" "$root" "$build"
