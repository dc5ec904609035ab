#!/usr/bin/env bash
# Recognition benchmark on scenes like users' data, in the recommended mode
# (--robust) and in the default mode, side by side: depth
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
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" src/viewmatch bench/robust_proto bench/capture_case tools/views/viewmatch-views tools/scene/viewmatch-scene tools/eval/viewmatch-eval
command -v /usr/bin/time > /dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time > /dev/null; }
# Under load from other builds, spinning OpenMP threads steal the cores.
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
modes="${BENCH_MODES:-robust default}"
source "$root/scripts/bench-cases.sh"
cases="${BENCH_CASES:-$all_cases $capture_cases}"

field() { grep -o "\"$2\":[^,}]*" "$1" | head -1 | cut -d: -f2; }
pct() { if [ "$1" = null ] || [ "$1" = nan ] || [ -z "$1" ]; then echo "n/a"; else awk -v v="$1" 'BEGIN { printf "%.0f%%", 100 * v }'; fi; }

rows=()
for c in $cases; do
  make_case "$c"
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
    rows+=("$(printf '%-19s %-8s %8s %4s %5s %5s %5s %6s %8s %6s %5s %5s %7s %7s %6s %7s %6s' "$c" "$mode" "$points" "$(field "$s" targets)" \
      "$(field "$s" found)" "$(field "$s" reported)" "$(field "$s" correct)" "$(pct "$(field "$s" recall)")" \
      "$(field "$t" sees_found)/$(field "$t" sees)" "$(pct "$(field "$s" precision)")" "$(field "$t" objects)" \
      "$(field "$t" objects_correct)" "$(field "$t" rot_median)" \
      "$(field "$t" rot_mean)" "$(field "$t" trans_median_pct)" "$seconds" "$mib")")
    echo "${rows[-1]}"
  done
done
echo
printf '%-19s %-8s %8s %4s %5s %5s %5s %6s %8s %6s %5s %5s %7s %7s %6s %7s %6s\n' case mode points tgt found rep corr recall per-view prec objs ok "rot-med" "rot-avg" "t-med%" "time(s)" "MiB"
for r in "${rows[@]}"; do echo "$r"; done
# The goals, over every case of the recommended mode: every target found, at
# least 99 % of the listed objects right, no object where there is no target,
# median rotation error at most 1 degree.
median_rotation=$(printf '%s\n' "${rows[@]}" | awk '$2 == "robust" && $13 != "nan" { print $13 }' | sort -g |
  awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); else print "n/a" }')
printf '%s\n' "${rows[@]}" | awk -v med="$median_rotation" '$2 == "robust" {
    targets += $4; found += $5; objects += $11; right += $12
    if ($4 == 0) absent += $11
    cases++
  }
  END {
    if (!cases) exit
    printf "goals (robust): targets found %d/%d; objects right %d/%d (%s); objects where no target is %d;", found, targets, right, objects, objects ? sprintf("%.1f %%", 100 * right / objects) : "n/a", absent
    printf " median of the cases'"'"' median rotation errors %s degrees\n", med
  }'
echo "(objs = objects listed after the last view, ok = those whose pose is right; rep and corr count the views' instances)"
echo "(41 model views, one crop for the capture cases; per-view = views that see a target (half their points within the fit distance at the true pose)"
echo " and report it / views that see it; rotation in degrees, translation in % of the diameter, of correct"
echo " instances; time = wall seconds of the viewmatch run, MiB its peak memory; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
