#!/usr/bin/env bash
# Recognition benchmark: generates a fixed, seeded set of scenes of increasing
# difficulty with the companion tools, runs viewmatch with the demo's model views
# of the bunny on each, scores the reports, and prints recall, precision and the
# time per case.
#
#   bash scripts/bench-recognition.sh [BUILD_DIR]     (default build/release)
#
# BENCH_VIEWS=K uses only the first K model views (viewmatch then stops at view
# K with "Error loading model cloud.", which is expected); the default is all 41.
# BENCH_CASES="clean noise" runs only the named cases. Work files go to
# build/bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build first (scripts/build.sh $build)" src/viewmatch tools/views/viewmatch-views tools/scene/viewmatch-scene tools/eval/viewmatch-eval
views="${BENCH_VIEWS:-41}"
cases="${BENCH_CASES:-clean two-instances clutter occluded noise-2mm large-1M no-object}"
# The demo's settings: 3 mm between points, smaller Hough bins than the defaults.
spacing=0.003
options=(--cg_size 0.01 --cg_thresh 10)

work="$root/build/bench"
rm -rf "$work"
mkdir -p "$work/models"
[ -f data/demo/models/40.pcd ] || bash scripts/make-demo-data.sh "$build"
for ((k = 0; k < views; k++)); do cp "data/demo/models/$k.pcd" "$work/models/"; done

bunny=(--target "$root/data/meshes/bunny.ply" --up +y)
clutter=(--distractor @box:0.09,0.06,0.12 --up +z --distractor @cylinder:0.035,0.15 --up +z
         --distractor @torus:0.05,0.018 --up +z --distractor @sphere:0.045
         --distractor @box:0.2,0.04,0.03 --distractor @cylinder:0.06,0.05)

scene_args() {
  case "$1" in
    clean)         echo "--seed 21 ${bunny[*]}" ;;
    two-instances) echo "--seed 22 ${bunny[*]} --count 2" ;;
    clutter)       echo "--seed 23 ${bunny[*]} --count 2 ${clutter[*]}" ;;
    occluded)      echo "--seed 24 ${bunny[*]} --occlude 0.5 ${clutter[*]:0:4}" ;;
    noise-2mm)     echo "--seed 25 ${bunny[*]} --count 2 ${clutter[*]} --noise 0.002" ;;
    large-1M)      echo "--seed 26 ${bunny[*]} --count 2 ${clutter[*]} --distractor @box:0.09,0.06,0.12 --count 8
                         --distractor @cylinder:0.035,0.15 --up +z --count 8 --distractor @sphere:0.045 --count 8
                         --area 2.9" ;;
    no-object)     echo "--seed 27 ${clutter[*]}" ;;
    *) echo "unknown case $1" >&2; exit 1 ;;
  esac
}

# The first value of a key in a JSON file (the summary's, not a per-target one).
field() { grep -o "\"$2\":[^,}]*" "$1" | head -1 | cut -d: -f2; }
pct() { if [ "$1" = null ]; then echo "n/a"; else awk -v v="$1" 'BEGIN { printf "%.0f %%", 100 * v }'; fi; }

rows=()
for c in $cases; do
  dir="$work/$c"
  # shellcheck disable=SC2046
  "$build/tools/scene/viewmatch-scene" "$dir" --spacing "$spacing" $(scene_args "$c") > "$dir.scene.log"
  points=$(field "$dir/truth.json" points | tr -d ' ')
  echo "== $c: $points points; viewmatch ${options[*]} on $views views"
  start=$(date +%s.%N)
  (cd "$dir" && "$build/src/viewmatch" scene.pcd --md ../models "${options[@]}" > report.txt 2>&1) || true
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  "$build/tools/eval/viewmatch-eval" "$dir/report.txt" "$dir/truth.json" --json-only > "$dir/score.json"
  s="$dir/score.json"
  rows+=("$(printf '%-14s %9s %7s %5s %8s %7s %7s %9s %6s' "$c" "$points" "$(field "$s" targets)" \
    "$(field "$s" found)" "$(field "$s" reported)" "$(field "$s" correct)" "$(pct "$(field "$s" recall)")" \
    "$(pct "$(field "$s" precision)")" "$seconds")")
done
echo
printf '%-14s %9s %7s %5s %8s %7s %7s %9s %6s\n' case points targets found reported correct recall precision "time(s)"
for r in "${rows[@]}"; do echo "$r"; done
echo "($views model views; time = wall-clock seconds of the viewmatch run; machine: $(nproc) cores)"
