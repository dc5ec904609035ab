#!/usr/bin/env bash
# Recognition benchmark on scenes like users' data, in the recommended mode
# (--robust) and in the spec-default mode, side by side: depth
# camera density (1.7 mm at 0.9 m) with 0.5 mm range noise, 2 mm noise, a
# 1M-point scene, a second object shape, a mesh in millimetres, a 5 cm and a
# 50 cm object, clutter with occlusion, and a scene without the target. Every
# report is scored with viewmatch-eval; the driver adds per-view recall and
# the pose errors of the correct instances.
#
#   bash scripts/bench-robust.sh [BUILD_DIR]     (default build/release, built
#                                                 with -DVIEWMATCH_BUILD_BENCH=ON)
#
# BENCH_CASES="kinect noise-2mm" runs a subset, BENCH_MODES="robust" one mode
# (robust, default). Work files go to build/bench-robust.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
for tool in src/viewmatch bench/robust_proto tools/views/viewmatch-views tools/scene/viewmatch-scene tools/eval/viewmatch-eval; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool: build with -DVIEWMATCH_BUILD_BENCH=ON first"; exit 1; }
done
command -v /usr/bin/time > /dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time > /dev/null; }
# Under load from other builds, spinning OpenMP threads steal the cores.
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
python3 scripts/make-bench-meshes.py data/meshes/bunny.ply "$work/meshes"
bunny="$root/data/meshes/bunny.ply"
m="$work/meshes"
clutter="--distractor @box:0.09,0.06,0.12 --up +z --distractor @cylinder:0.035,0.15 --up +z --distractor @torus:0.05,0.018 --up +z --distractor @sphere:0.045 --distractor @box:0.2,0.04,0.03 --distractor @cylinder:0.06,0.05"
clutter_mm="--distractor @box:90,60,120 --up +z --distractor @cylinder:35,150 --up +z --distractor @torus:50,18 --up +z --distractor @sphere:45 --distractor @box:200,40,30 --distractor @cylinder:60,50"
clutter_small="--distractor @box:0.03,0.02,0.04 --up +z --distractor @cylinder:0.012,0.05 --up +z --distractor @sphere:0.015 --distractor @torus:0.017,0.006 --up +z"
clutter_big="--distractor @box:0.27,0.18,0.36 --up +z --distractor @cylinder:0.1,0.45 --up +z --distractor @sphere:0.13 --distractor @torus:0.15,0.05 --up +z"
kinect="--spacing 0.0017 --distance 0.9 --noise 0.0005"
modes="${BENCH_MODES:-robust default}"
cases="${BENCH_CASES:-kinect noise-2mm occluded dense-1M bracket millimetres small-5cm large-50cm no-object large-area}"

# name: mesh | view spacing | scene options
spec() {
  case "$1" in
    kinect)     echo "$bunny|0.0017|--seed 31 --target $bunny --up +y --count 2 $clutter $kinect" ;;
    noise-2mm)  echo "$bunny|0.003|--seed 25 --target $bunny --up +y --count 2 $clutter --spacing 0.003 --noise 0.002" ;;
    occluded)   echo "$bunny|0.0017|--seed 24 --target $bunny --up +y --occlude 0.5 $clutter $kinect" ;;
    dense-1M)   echo "$bunny|0.0017|--seed 31 --target $bunny --up +y --count 2 $clutter --spacing 0.0007 --distance 0.9 --noise 0.0005" ;;
    bracket)    echo "$m/bracket.ply|0.0017|--seed 32 --target $m/bracket.ply --up +z --count 2 $clutter $kinect" ;;
    millimetres) echo "$m/bunny-mm.ply|1.7|--seed 33 --target $m/bunny-mm.ply --up +y --count 2 $clutter_mm --spacing 1.7 --distance 900 --noise 0.5" ;;
    small-5cm)  echo "$m/bunny-5cm.ply|0.0017|--seed 34 --target $m/bunny-5cm.ply --up +y --count 2 $clutter_small --spacing 0.0017 --distance 0.85 --noise 0.0005" ;;
    large-50cm) echo "$m/bunny-50cm.ply|0.005|--seed 35 --target $m/bunny-50cm.ply --up +y --count 2 $clutter_big --spacing 0.005 --noise 0.001" ;;
    no-object)  echo "$bunny|0.0017|--seed 27 $clutter $kinect" ;;
    large-area) echo "$bunny|0.003|--seed 26 --target $bunny --up +y --count 2 $clutter --distractor @box:0.09,0.06,0.12 --count 8 --distractor @cylinder:0.035,0.15 --up +z --count 8 --distractor @sphere:0.045 --count 8 --area 2.9 --spacing 0.003" ;;
    *) echo "unknown case $1" >&2; exit 1 ;;
  esac
}

field() { grep -o "\"$2\":[^,}]*" "$1" | head -1 | cut -d: -f2; }
pct() { if [ "$1" = null ] || [ "$1" = nan ] || [ -z "$1" ]; then echo "n/a"; else awk -v v="$1" 'BEGIN { printf "%.0f%%", 100 * v }'; fi; }

rows=()
for c in $cases; do
  IFS='|' read -r mesh vspacing sargs <<< "$(spec "$c")"
  views="$work/views/$(basename "$mesh" .ply)-$vspacing"
  mkdir -p "$work/views"
  [ -f "$views/40.pcd" ] || "$build/tools/views/viewmatch-views" "$mesh" "$views" --spacing "$vspacing" > "$views.log"
  dir="$work/$c"
  # shellcheck disable=SC2086
  "$build/tools/scene/viewmatch-scene" "$dir" $sargs > "$dir.scene.log"
  points=$(field "$dir/truth.json" points | tr -d ' ')
  echo "== $c: $points points, views of $(basename "$mesh") every $vspacing"
  for mode in $modes; do
    options=()
    [ "$mode" = robust ] && options=(--robust)
    report="$dir/report-$mode.txt"
    start=$(date +%s.%N)
    /usr/bin/time -f "%M" -o "$dir/memory-$mode.txt" \
      "$build/src/viewmatch" "$dir/scene.pcd" --models "$views" "${options[@]}" > "$report" 2> "$dir/viewmatch-$mode.log" || true
    seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    mib=$(awk '{ printf "%.0f", $1 / 1024 }' "$dir/memory-$mode.txt" 2>/dev/null || echo "?")
    "$build/tools/eval/viewmatch-eval" "$report" "$dir/truth.json" --json-only > "$dir/score-$mode.json"
    s="$dir/score-$mode.json"
    "$build/bench/robust_proto" "$dir/scene.pcd" "$views" --truth "$dir/truth.json" --report "$report" \
      2> /dev/null | grep '^robust-stats' | cut -d' ' -f2- > "$dir/stats-$mode.json"
    t="$dir/stats-$mode.json"
    rows+=("$(printf '%-12s %-8s %8s %4s %5s %5s %5s %6s %8s %6s %7s %7s %6s %7s %6s' "$c" "$mode" "$points" "$(field "$s" targets)" \
      "$(field "$s" found)" "$(field "$s" reported)" "$(field "$s" correct)" "$(pct "$(field "$s" recall)")" \
      "$(field "$t" sees_found)/$(field "$t" sees)" "$(pct "$(field "$s" precision)")" "$(field "$t" rot_median)" \
      "$(field "$t" rot_mean)" "$(field "$t" trans_median_pct)" "$seconds" "$mib")")
    echo "${rows[-1]}"
  done
done
echo
printf '%-12s %-8s %8s %4s %5s %5s %5s %6s %8s %6s %7s %7s %6s %7s %6s\n' case mode points tgt found rep corr recall per-view prec "rot-med" "rot-avg" "t-med%" "time(s)" "MiB"
for r in "${rows[@]}"; do echo "$r"; done
echo "(41 model views; per-view = views that see a target (half their points within the fit distance at the true pose)"
echo " and report it / views that see it; rotation in degrees, translation in % of the diameter, of correct"
echo " instances; time = wall seconds of the viewmatch run, MiB its peak memory; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
