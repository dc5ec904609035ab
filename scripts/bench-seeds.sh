#!/usr/bin/env bash
# False objects and missed targets of the recommended mode over several RANSAC
# seeds. The recognition benchmark (bench-robust.sh) runs each scene with one
# seed; a chance pose that one seed in ten proposes does not show there, and a
# robot meets it every tenth frame. This runs viewmatch --robust --seed S on
# every case of both scene seed sets for each RANSAC seed S and counts, per
# case, the runs that list an object where no target is, the targets missed,
# and the views that see a target and report it.
#
#   bash scripts/bench-seeds.sh [BUILD_DIR]     (default build/release, built
#                                                with -DVIEWMATCH_BUILD_BENCH=ON)
#
# BENCH_SEEDS="1 2 3 4" (the default) are the RANSAC seeds, BENCH_CASES a
# subset of the cases, BENCH_SEED_OFFSETS="0 100" (the default) the scene seed
# sets. Scenes are those of bench-robust.sh (BENCH_REUSE_SCENES=1 reuses them).
# Not part of the tests: about 2 s per run, 6 minutes for four seeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" src/viewmatch bench/robust_proto bench/capture_case tools/views/viewmatch-views tools/scene/viewmatch-scene
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
seeds="${BENCH_SEEDS:-1 2 3 4}"

field() { grep -o "\"$2\":[^,}]*" <<< "$1" | head -1 | cut -d: -f2; }

printf '%-23s %5s %7s %6s %11s %8s\n' case runs targets missed "false runs" per-view
total_runs=0 total_false=0 total_false_runs=0 total_missed=0 total_targets=0 total_sees=0 total_found=0
for offset in ${BENCH_SEED_OFFSETS:-0 100}; do
  BENCH_SEED_OFFSET="$offset"
  source "$root/scripts/bench-cases.sh"
  for c in ${BENCH_CASES:-$all_cases $capture_cases}; do
    make_case "$c"
    targets=$(grep -c '"role": "target"' "$dir/truth.json" || true)
    runs=0 missed=0 false_runs=0 false_objects=0 sees=0 found=0
    for s in $seeds; do
      report="$dir/report-seed-$s.txt"
      "$build/src/viewmatch" "$dir/scene.pcd" --models "$views" --robust --seed "$s" > "$report" 2> /dev/null || true
      stats=$("$build/bench/robust_proto" "$dir/scene.pcd" "$views" --truth "$dir/truth.json" --report "$report" \
        2> /dev/null | grep '^robust-stats' | cut -d' ' -f2-) || { echo "$c seed $s: no report" >&2; continue; }
      objects=$(field "$stats" objects) right=$(field "$stats" objects_correct)
      runs=$((runs + 1))
      missed=$((missed + targets - right))
      [ "$objects" -gt "$right" ] && false_runs=$((false_runs + 1))
      false_objects=$((false_objects + objects - right))
      sees=$((sees + $(field "$stats" sees))) found=$((found + $(field "$stats" sees_found)))
    done
    name="$c"
    [ "$offset" = 0 ] || name="$c+$offset"
    printf '%-23s %5d %7d %6d %11s %8s\n' "$name" "$runs" "$((targets * runs))" "$missed" "$false_runs ($false_objects)" "$found/$sees"
    total_runs=$((total_runs + runs)) total_false=$((total_false + false_objects))
    total_false_runs=$((total_false_runs + false_runs)) total_missed=$((total_missed + missed))
    total_targets=$((total_targets + targets * runs)) total_sees=$((total_sees + sees)) total_found=$((total_found + found))
  done
done
echo "over $total_runs runs (RANSAC seeds: $seeds): targets missed $total_missed/$total_targets;" \
  "runs with a false object $total_false_runs ($total_false false objects); views reporting a target they see $total_found/$total_sees"
echo "(false runs = runs listing an object where no target is, with the number of such objects; per-view = views that"
echo " see a target and report it / views that see it, summed over the runs)"
