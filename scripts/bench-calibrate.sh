#!/usr/bin/env bash
# Calibrates the object score: runs the recommended mode (bench/robust_proto)
# on every benchmark case for several seed offsets and records each reported
# object with its evidence and whether its pose is right, then prints the
# precision reached at each score threshold, on the seeds the thresholds are
# chosen on and on the held-out seeds separately (scripts/calibration.py).
#
#   bash scripts/bench-calibrate.sh [BUILD_DIR]    (built with -DVIEWMATCH_BUILD_BENCH=ON)
#
# CALIBRATE_SEEDS="100 200" are the seed offsets thresholds are chosen on,
# HELD_OUT_SEEDS="0 300" those they are checked on; BENCH_CASES a subset.
# BENCH_REUSE_SCENES=1 keeps scenes made by an earlier run (they are seeded).
# Work files go to build/bench-robust.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" bench/robust_proto bench/capture_case tools/views/viewmatch-views tools/scene/viewmatch-scene
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
source "$root/scripts/bench-cases.sh"
cases="${BENCH_CASES:-$all_cases $capture_cases}"
train="${CALIBRATE_SEEDS-100 200}"
held_out="${HELD_OUT_SEEDS-0 300}"
for offset in $train $held_out; do
  seed_offset=$offset
  objects="$work/objects-$offset.txt"
  : > "$objects"
  for c in $cases; do
    make_case "$c" || { echo "($c +$offset: no scene)"; continue; }
    ROBUST_OBJECTS="$objects.part" "$build/bench/robust_proto" "$dir/scene.pcd" "$views" --truth "$dir/truth.json" \
      > /dev/null 2> "$dir.calibrate.log" || echo "($c +$offset: robust_proto failed)"
    split=held-out
    for s in $train; do [ "$s" = "$offset" ] && split=train; done
    echo "$split $c $offset TARGETS $(grep -o '"role": "target"' "$dir/truth.json" | wc -l)" >> "$objects"
    [ -f "$objects.part" ] && sed "s|^|$split $c $offset |" "$objects.part" >> "$objects" && rm -f "$objects.part"
    echo "$split $c +$offset: $(grep -c " $c $offset " "$objects" || true) objects"
  done
done
files=()
for offset in $train $held_out; do files+=("$work/objects-$offset.txt"); done
python3 "$root/scripts/calibration.py" --fit "${files[@]}"
