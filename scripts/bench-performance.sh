#!/usr/bin/env bash
# Performance benchmark: how much a run over 41 model views costs compared with
# one view, with the scene's results reused (the default) and recomputed for
# every view (the hidden switch --no-scene-cache), on a seeded scene of about
# 300k points and one of about 1M points. Prints wall and CPU time, peak memory,
# the ratios the project aims at, and where the time of the 41-view run goes.
#
#   bash scripts/bench-performance.sh [--quick]   (--quick: the 300k scene only)
#
# Not part of the tests. Run it on a quiet machine: only the ratios are meant
# to be compared between machines.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD_DIR:-$root/build/release}"
bash scripts/install-deps.sh
command -v /usr/bin/time > /dev/null || { apt-get install -y -qq time > /dev/null; }
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null

work="$root/build/bench-performance"
mkdir -p "$work"
views="$build/tools/views/viewmatch-views"
scene_tool="$build/tools/scene/viewmatch-scene"
viewmatch="$build/src/viewmatch"
options=(--cg_size 0.01 --cg_thresh 10)

# The bunny's 41 views, and a layout per scene: <case>/work/scene.pcd with
# <case>/models (all 41 views) and <case>-one/models (view 0 only).
[ -f "$work/views/40.pcd" ] || "$views" data/meshes/bunny.ply "$work/views" --spacing 0.003 > /dev/null

make_case() {  # name spacing
  local name="$1" spacing="$2"
  [ -f "$work/$name/work/scene.pcd" ] && return
  "$scene_tool" "$work/$name/scene" --seed 11 --spacing "$spacing" \
    --target data/meshes/bunny.ply --count 2 --up +y \
    --distractor @box:0.09,0.06,0.12 --up +z --distractor @cylinder:0.035,0.15 --up +z \
    --distractor @torus:0.05,0.018 --up +z --distractor @sphere:0.045 > /dev/null
  mkdir -p "$work/$name/work" "$work/$name-one/work" "$work/$name-one/models"
  ln -sfn "$work/views" "$work/$name/models"
  cp "$work/views/0.pcd" "$work/$name-one/models/0.pcd"
  ln -sf "$work/$name/scene/scene.pcd" "$work/$name/work/scene.pcd"
  ln -sf "$work/$name/scene/scene.pcd" "$work/$name-one/work/scene.pcd"
}

# Runs viewmatch in DIR with extra arguments; prints "wall cpu peak_kb" and
# keeps the console in $work/last.txt.
measure() {
  local dir="$1"; shift
  local stats
  stats="$( { cd "$dir" && env -u DISPLAY /usr/bin/time -f "%e %U %S %M" "$viewmatch" scene.pcd --md m "${options[@]}" "$@" \
             > "$work/last.txt" 2> "$work/time.txt" || true; } ; tail -n 1 "$work/time.txt")"
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' <<< "$stats"
}

cases=("scene-300k 0.001")
[ "${1:-}" = "--quick" ] || cases+=("scene-1m 0.00055")
for entry in "${cases[@]}"; do
  read -r name spacing <<< "$entry"
  make_case "$name" "$spacing"
  points=$(head -c 2000 "$work/$name/scene/scene.pcd" | grep -a '^POINTS' | cut -d' ' -f2)
  echo "== $name: $points scene points, 41 model views of the bunny"
  read -r w1 c1 m1 <<< "$(measure "$work/$name-one/work")"
  read -r w41 c41 m41 <<< "$(measure "$work/$name/work")"
  cp "$work/last.txt" "$work/$name-41.txt"
  read -r rw1 rc1 rm1 <<< "$(measure "$work/$name-one/work" --no-scene-cache)"
  read -r rw41 rc41 rm41 <<< "$(measure "$work/$name/work" --no-scene-cache)"
  printf '%-28s %10s %10s %12s\n' "run" "wall s" "CPU s" "peak MiB"
  printf '%-28s %10s %10s %12d\n' "1 view, scene reused" "$w1" "$c1" $((m1 / 1024))
  printf '%-28s %10s %10s %12d\n' "41 views, scene reused" "$w41" "$c41" $((m41 / 1024))
  printf '%-28s %10s %10s %12d\n' "1 view, recomputed" "$rw1" "$rc1" $((rm1 / 1024))
  printf '%-28s %10s %10s %12d\n' "41 views, recomputed" "$rw41" "$rc41" $((rm41 / 1024))
  awk -v w1="$w1" -v w41="$w41" -v rw41="$rw41" -v m1="$m1" -v m41="$m41" 'BEGIN {
    printf "41 views / 1 view (wall):          %.2fx   (goal: at most 1.5x)\n", w41 / w1
    printf "recomputed / reused, 41 views:     %.1fx   (goal: at least 15x)\n", rw41 / w41
    printf "peak memory, 41 views / 1 view:    %.2fx   (goal: at most 1.2x)\n", m41 / m1 }'
  echo "CPU time of the 41-view run by stage (reused scene):"
  awk -v total="$c41" '
    /^Time [^:]*:  [-0-9.e+]+ ms$/ { label = $0; sub(/:  .*/, "", label); ms = $0; sub(/.*:  /, "", ms); sub(/ ms/, "", ms); t[label] += ms; sum += ms }
    END { for (l in t) printf "  %-44s %8.0f ms  %5.1f %%\n", l, t[l], 100 * t[l] / (total * 1000)
          printf "  %-44s %8.0f ms  %5.1f %%\n", "untimed (loading, reference frames, Hough voting)", total * 1000 - sum, 100 - 100 * sum / (total * 1000) }' \
    "$work/$name-41.txt"
  echo
done
