#!/usr/bin/env bash
# What a kept Recognizer buys: several objects in one run, many scenes in one
# run, prepared objects loaded instead of prepared. Prints, on the benchmark's
# depth-camera scenes (about 166k points, 1.7 mm at 0.9 m) and its 1M-point
# scene:
#   - one object (41 views of the bunny) against three (bunny, bracket, torus;
#     41 views each): wall time per frame (scene + hypotheses + merging, the
#     objects prepared) and of the whole run, peak memory, and whether the
#     three together find what each finds alone;
#   - four scenes in one run (--scenes) against four runs;
#   - preparing the objects against loading them (--save-prepared).
# Goals (issue: a recognizer you keep) are printed beside the figures.
#
#   bash scripts/bench-recognizer.sh [BUILD_DIR]   (default build/release, built
#                                                   with -DVIEWMATCH_BUILD_BENCH=ON)
# Work files go to build/bench-robust (shared with bench-robust.sh; scenes reused).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
cd "$root"
source "$root/scripts/require-built.sh"
require_built "$build" "build with -DVIEWMATCH_BUILD_BENCH=ON first" src/viewmatch bench/capture_case tools/views/viewmatch-views tools/scene/viewmatch-scene
command -v /usr/bin/time > /dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time > /dev/null; }
export OMP_WAIT_POLICY=passive
work="$root/build/bench-robust"
mkdir -p "$work/meshes"
export BENCH_REUSE_SCENES=1
source "$root/scripts/bench-cases.sh"
viewmatch="$build/src/viewmatch"
out="$work/recognizer"
mkdir -p "$out/scenes"

# The three objects' views.
views_of() {  # NAME MESH -> $work/views/NAME-0.0017
  local v="$work/views/$1-0.0017"
  [ -f "$v/40.pcd" ] || "$build/tools/views/viewmatch-views" "$2" "$v" --spacing 0.0017 > "$v.log"
  echo "$v"
}
bunny_views="$(views_of bunny "$bunny")"
bracket_views="$(views_of bracket "$m/bracket.ply")"
torus_views="$(views_of torus @torus:0.05,0.018)"
objects=(--models "bunny=$bunny_views" --models "bracket=$bracket_views" --models "torus=$torus_views")

# Four depth-camera scenes: the kinect case's seed and three more.
scenes=()
for offset in 0 100 200 300; do
  seed_offset=$offset
  make_case kinect
  ln -sf "$dir/scene.pcd" "$out/scenes/kinect-$offset.pcd"
  scenes+=("$out/scenes/kinect-$offset.pcd")
done
seed_offset=0
make_case dense-1M
dense="$dir/scene.pcd"

# run NAME ARGS...: the run's wall seconds and peak memory (MiB) into
# $out/NAME.time, its console into $out/NAME.out.
run() {
  local name="$1"
  shift
  /usr/bin/time -f "%e %M" -o "$out/$name.time" "$viewmatch" "$@" > "$out/$name.out" 2> "$out/$name.err" || true
}
wall() { cut -d' ' -f1 "$out/$1.time"; }
peak() { awk '{ printf "%.0f", $2 / 1024 }' "$out/$1.time"; }
# Per frame: the JSON document's scene + hypotheses + merging seconds.
frame() { python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["timings_s"]; print("%.2f" % (t["scene"]+t["hypotheses"]+t["merging"]))' "$1"; }
# The object lines, names and poses to the millimetre and the degree, sorted.
objects_of() {
  { grep -E '^Object [0-9]+: ' "$1" || true; } | sed -E 's/.* object=([^ ]*) T_scene_model=(.*)/\1 \2/' |
    awk -F'[ ,]' '{ printf "%s %.3f %.3f %.3f\n", $1, $5, $9, $13 }' | sort
}

echo "== objects prepared: one object against three, one depth-camera frame"
run one-object "${scenes[0]}" --models "bunny=$bunny_views" --robust --json "$out/one-object.json"
run three-objects "${scenes[0]}" "${objects[@]}" --robust --json "$out/three-objects.json"
: > "$out/alone.objects"
for o in bracket torus; do
  v="${o}_views"
  run "alone-$o" "${scenes[0]}" --models "$o=${!v}" --robust
  objects_of "$out/alone-$o.out" >> "$out/alone.objects"
done
objects_of "$out/one-object.out" >> "$out/alone.objects"
sort -o "$out/alone.objects" "$out/alone.objects"
objects_of "$out/three-objects.out" > "$out/three.objects"
same=no
cmp -s "$out/alone.objects" "$out/three.objects" && same=yes
one_frame=$(frame "$out/one-object.json")
three_frame=$(frame "$out/three-objects.json")
printf "%-34s %10s %10s %10s\n" "" "per frame" "whole run" "peak MiB"
printf "%-34s %9ss %9ss %10s\n" "bunny (41 views)" "$one_frame" "$(wall one-object)" "$(peak one-object)"
printf "%-34s %9ss %9ss %10s\n" "bunny, bracket, torus (123 views)" "$three_frame" "$(wall three-objects)" "$(peak three-objects)"
echo "objects found together = each alone: $same ($(wc -l < "$out/three.objects") objects)"
[ "$same" = yes ] || diff "$out/alone.objects" "$out/three.objects" || true

echo
echo "== four depth-camera scenes: one run (--scenes) against four runs"
mkdir -p "$out/json"
run four-scenes --scenes "$out/scenes" "${objects[@]:0:2}" --robust --json "$out/json"
separate=0
for k in 0 1 2 3; do
  run "scene-$k" "${scenes[$k]}" "${objects[@]:0:2}" --robust
  separate=$(awk -v a="$separate" -v b="$(wall "scene-$k")" 'BEGIN { print a + b }')
done
echo "one run: $(wall four-scenes) s   four runs: $separate s"

echo
echo "== the 1M-point scene, three objects"
run dense-three "$dense" "${objects[@]}" --robust --json "$out/dense-three.json"
echo "per frame: $(frame "$out/dense-three.json") s   whole run: $(wall dense-three) s   peak: $(peak dense-three) MiB"

echo
echo "== prepared objects: preparing against loading (three objects)"
run save "${objects[@]}" --robust --save-prepared "$out/three.vmp"
run loaded "${scenes[0]}" --models "$out/three.vmp" --robust
objects_of "$out/loaded.out" > "$out/loaded.objects"
echo "preparing and saving: $(wall save) s   a run that loads them: $(wall loaded) s (the same objects: $(cmp -s "$out/loaded.objects" "$out/three.objects" && echo yes || echo no))"

echo
echo "== goals"
awk -v one="$one_frame" -v three="$three_frame" -v dense="$(frame "$out/dense-three.json")" \
    -v four="$(wall four-scenes)" -v sep="$separate" -v mem="$(peak dense-three)" -v same="$same" 'BEGIN {
  printf "one depth-camera frame, objects prepared: %.2f s (goal <= 1.0 s)\n", one
  printf "three objects: %.2fx one object (goal <= 2x), same objects as alone: %s\n", three / one, same
  printf "four scenes in one run: %.2fx four runs (goal <= 0.5x)\n", four / sep
  printf "1M-point scene, three objects: %.2f s per frame, peak %d MiB (goal <= 1024 MiB)\n", dense, mem
}'
