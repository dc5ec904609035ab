#!/usr/bin/env bash
# viewmatch's recommended mode beside a peer: Open3D's FPFH + RANSAC global
# registration with ICP refinement (scripts/peer_open3d.py), on the robust
# benchmark's scenes (scripts/bench-cases.sh) with the same 41 model views. Both
# reports are scored by viewmatch-eval; prints recall, precision, the mean pose
# error of the correct instances, wall time, peak memory and the time ratio.
#
#   bash scripts/bench-peer.sh [BUILD_DIR]     (default build/release)
#
# BENCH_CASES="kinect occluded" runs a subset (default: kinect occluded bracket).
# Work files go to build/bench-peer. A benchmark, not a test: run it on a quiet
# machine, one at a time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build first (scripts/build.sh $build)" src/viewmatch tools/views/viewmatch-views tools/scene/viewmatch-scene tools/eval/viewmatch-eval
# The peer and the measuring tools, from Debian's archive.
need=()
/usr/bin/python3 -c 'import open3d' 2> /dev/null || need+=(python3-open3d)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
fi
# Under load from other builds, spinning OpenMP threads steal the cores.
export OMP_WAIT_POLICY=passive
work="$root/build/bench-peer"
mkdir -p "$work/meshes"
source "$root/scripts/bench-cases.sh"
cases="${BENCH_CASES:-kinect occluded bracket}"

# The peer's voxel: 5 mm suits the 15 cm objects; the others scale with their size.
voxel() {
  case "$1" in
    millimetres) echo 5 ;;
    small-5cm) echo 0.0017 ;;
    large-50cm) echo 0.015 ;;
    *) echo 0.005 ;;
  esac
}

field() { grep -o "\"$2\":[^,}]*" "$1" | head -1 | cut -d: -f2; }
pct() { if [ "$1" = null ] || [ -z "$1" ]; then echo "n/a"; else awk -v v="$1" 'BEGIN { printf "%.0f%%", 100 * v }'; fi; }
num() { if [ "$1" = null ] || [ -z "$1" ]; then echo "n/a"; else awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; fi; }

# run NAME OUTPUT command...: the command's stdout into OUTPUT; sets secs and mib.
run() {
  local name="$1" out="$2"; shift 2
  /usr/bin/time -v -o "$out.time" "$@" > "$out" 2> "$out.log" || echo "($name exited with status $?)"
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.1f", s }' "$out.time")
  mib=$(awk -F': ' '/Maximum resident set size/ { printf "%d", $2 / 1024 }' "$out.time")
}

row() {  # system score.json secs mib
  printf '%-12s %-10s %7s %5s %5s %8s %8s %10s %9s %9s' "$c" "$1" "$points" "$(pct "$(field "$2" recall)")" \
    "$(field "$2" reported)" "$(pct "$(field "$2" precision)")" "$(num "$(field "$2" mean_rotation_error_deg)" %.2f)" \
    "$(num "$(field "$2" mean_translation_error)" %.4f)" "$3" "$4"
}

rows=()
for c in $cases; do
  make_case "$c"
  points=$(field "$dir/truth.json" points | tr -d ' ')
  echo "== $c: $points points, 41 views of $(basename "$mesh") every $vspacing"
  run viewmatch "$dir/viewmatch.txt" env -u DISPLAY "$build/src/viewmatch" "$dir/scene.pcd" --models "$views" --robust
  vs=$secs vm=$mib
  "$build/tools/eval/viewmatch-eval" "$dir/viewmatch.txt" "$dir/truth.json" --json-only > "$dir/viewmatch.json"
  run open3d "$dir/open3d.txt" /usr/bin/python3 scripts/peer_open3d.py "$dir/scene.pcd" "$views" --voxel "$(voxel "$c")"
  ps=$secs pm=$mib
  "$build/tools/eval/viewmatch-eval" "$dir/open3d.txt" "$dir/truth.json" --json-only > "$dir/open3d.json"
  rows+=("$(row viewmatch "$dir/viewmatch.json" "$vs" "$vm")")
  rows+=("$(row open3d "$dir/open3d.json" "$ps" "$pm")  $(awk -v a="$ps" -v b="$vs" 'BEGIN { printf "peer/viewmatch time %.1fx", a / b }')")
  printf '%s\n%s\n' "${rows[-2]}" "${rows[-1]}"
done
echo
printf '%-12s %-10s %7s %5s %5s %8s %8s %10s %9s %9s\n' case system points rec rep prec "rot-deg" "trans" "wall(s)" "peak MiB"
for r in "${rows[@]}"; do echo "$r"; done
echo "(41 model views; viewmatch: scene.pcd --models VIEWS --robust; open3d: scripts/peer_open3d.py, voxel 5 mm"
echo " unless the case's size asks for another; pose error = mean over correct instances, degrees and scene"
echo " units; wall time and peak memory by /usr/bin/time; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
