#!/usr/bin/env bash
# Regenerates the demo's data from the bunny mesh with the companion tools:
#   data/demo/models/0.pcd .. 40.pcd   the bunny's 41 model views
#   data/demo/scene/scene.pcd          two bunnies among simple objects on a table
#   data/demo/scene/truth.json         where they are
# Usage: scripts/make-demo-data.sh [BUILD_DIR]   (default build/release, already built)
# Everything is seeded: the same tools write the same files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
views="$build/tools/views/viewmatch-views"
scene="$build/tools/scene/viewmatch-scene"
for tool in "$views" "$scene"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (scripts/build.sh $build)"; exit 1; }
done

spacing=0.003   # metres between neighbouring points, in the views and in the scene
rm -rf data/demo/models data/demo/scene
"$views" data/meshes/bunny.ply data/demo/models --spacing "$spacing" > /dev/null
"$scene" data/demo/scene --seed 11 --spacing "$spacing" --noise 0.0005 \
  --target data/meshes/bunny.ply --count 2 --up +y \
  --distractor @box:0.09,0.06,0.12 --up +z \
  --distractor @cylinder:0.035,0.15 --up +z \
  --distractor @torus:0.05,0.018 --up +z \
  --distractor @sphere:0.045
