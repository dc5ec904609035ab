#!/usr/bin/env bash
# Time per frame of the recommended mode (--robust) with the object prepared
# beforehand, as a recognizer that keeps its objects pays it: for the kinect
# case (one depth-camera frame, 41 bunny views) and the 1M-point scene of
# scripts/bench-cases.sh. bench/speed prepares the views once (not counted),
# then prepares and recognises the scene BENCH_REPEAT times (default 3) and
# gives the median of each stage; viewmatch-eval scores its report, so recall,
# precision and pose error stand beside the times.
#
#   bash scripts/bench-speed.sh [BUILD_DIR]     (default build/release, built
#                                                with -DVIEWMATCH_BUILD_BENCH=ON)
#
# BENCH_CASES="kinect" runs a subset. Not part of the tests: a benchmark, whose
# goals (at most 1.0 s for kinect, 1.5 s for dense-1M, wall on 2 idle cores)
# are printed, not asserted. Work files go to build/bench-robust (shared with
# bench-robust.sh; BENCH_REUSE_SCENES=1 reuses its scenes).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" bench/speed tools/views/viewmatch-views tools/scene/viewmatch-scene tools/eval/viewmatch-eval
# Under load from other builds, spinning OpenMP threads steal the cores.
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
source "$root/scripts/bench-cases.sh"
cases="${BENCH_CASES:-kinect dense-1M}"
repeat="${BENCH_REPEAT:-3}"

field() { grep -o "\"$2\":[^,}]*" "$1" | head -1 | cut -d: -f2; }
pct() { if [ "$1" = null ] || [ "$1" = nan ] || [ -z "$1" ]; then echo "n/a"; else awk -v v="$1" 'BEGIN { printf "%.0f%%", 100 * v }'; fi; }
goal() { case "$1" in kinect) echo 1.0 ;; dense-1M) echo 1.5 ;; *) echo "" ;; esac; }

rows=()
goals=()
for c in $cases; do
  make_case "$c"
  echo "== $c: $(field "$dir/truth.json" points | tr -d ' ') points, views of $(basename "$mesh") every $vspacing"
  "$build/bench/speed" "$dir/scene.pcd" "$views" --truth "$dir/truth.json" --repeat "$repeat" \
    > "$dir/report-speed.txt" 2> "$dir/speed.log"
  grep '^speed ' "$dir/speed.log" | cut -d' ' -f2- > "$dir/speed.json"
  "$build/tools/eval/viewmatch-eval" "$dir/report-speed.txt" "$dir/truth.json" --json-only > "$dir/score-speed.json"
  t="$dir/speed.json" s="$dir/score-speed.json"
  rows+=("$(printf '%-9s %8s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s | %5s %5s %6s %5s %6s %6s' "$c" "$(field "$t" points)" \
    "$(field "$t" scene_s)" "$(field "$t" matching_cpu)" "$(field "$t" ransac_cpu)" "$(field "$t" verification_cpu)" \
    "$(field "$t" hypotheses_s)" "$(field "$t" merging_s)" "$(field "$t" fine_s)" "$(field "$t" recognition_s)" \
    "$(field "$t" recognition_cpu)" "$(field "$t" total_s)" "$(field "$t" objects)" "$(field "$t" objects_correct)" \
    "$(pct "$(field "$s" recall)")" "$(pct "$(field "$s" precision)")" "$(field "$t" object_rot_median)" \
    "$(field "$t" object_trans_median_pct)")")
  echo "${rows[-1]}"
  g="$(goal "$c")"
  [ -n "$g" ] && goals+=("$(awk -v c="$c" -v t="$(field "$t" total_s)" -v g="$g" \
    'BEGIN { printf "%s %.2f s per frame (goal %s s: %s)", c, t, g, (t <= g ? "met" : "not met") }')")
done
echo
printf '%-9s %8s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s | %5s %5s %6s %5s %6s %6s\n' case points scene match ransac verify \
  hyp merge fine recog r-cpu total objs ok recall prec rot t%
for r in "${rows[@]}"; do echo "$r"; done
[ "${#goals[@]}" -gt 0 ] && echo "goals: $(IFS=';'; echo "${goals[*]}" | sed 's/;/; /g')"
echo "(median of $repeat frames, the object prepared once beforehand and not counted; wall seconds: scene = prepareScene,"
echo " hyp = matching, RANSAC and verification of every view on two threads, merge = merging and each view's report,"
echo " fine = the fine alignment of the reported poses, recog = all of recognizePrepared, total = scene + recog;"
echo " processor seconds over both threads: match, ransac, verify (the split of hyp), r-cpu (all of recognizePrepared);"
echo " objs/ok = objects listed / right, recall and prec over the views' instances (viewmatch-eval), rot = median rotation"
echo " error of the right objects in degrees, t% = their translation error in % of the diameter;"
echo " $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
