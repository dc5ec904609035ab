#!/usr/bin/env bash
# The demo: builds viewmatch and its companion tools, looks for the Stanford
# bunny's 41 model views in a scene with two bunnies among other objects, and
# scores the report against the scene's ground truth.
#
#   bash scripts/demo.sh            use the committed demo data
#   bash scripts/demo.sh --regenerate   remake the data with the tools first
#
# With a graphical display the result window opens at the end; close it to get
# the score. Without one viewmatch says so in one line and the demo goes on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="$root/build/release"

bash scripts/install-deps.sh
# Only what the demo runs: the tool and its companions, not the test programs.
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DVIEWMATCH_BUILD_TESTS=OFF

if [ "${1:-}" = "--regenerate" ] || [ ! -f data/demo/models/40.pcd ] || [ ! -f data/demo/scene/scene.pcd ]; then
  bash scripts/make-demo-data.sh "$build"
fi

# The recommended mode: radii from the model views, every instance verified
# and refined, the distinct objects listed after the last view.
options=(--robust)
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
echo "== viewmatch scene.pcd --md ../models ${options[*]}   (in data/demo/scene)"
(cd data/demo/scene && "$build/src/viewmatch" scene.pcd --md ../models "${options[@]}") | tee "$report"
echo
echo "== viewmatch-eval: the report against data/demo/scene/truth.json"
"$build/tools/eval/viewmatch-eval" "$report" data/demo/scene/truth.json

echo
echo "== the same from Python: examples/python/find_objects.py"
cat examples/python/find_objects.py
PYTHONPATH="$build/python" /usr/bin/python3 examples/python/find_objects.py data/demo/scene/scene.pcd data/demo/models
