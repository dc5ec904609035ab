# The robust benchmark's scenes, shared by bench-robust.sh and bench-peer.sh so
# that both score the very same clouds. Sourced, with $root, $build and $work set.
#
#   make_case NAME   makes the views of the case's mesh and its scene (seeded)
#                    and sets mesh, vspacing, views (the views' folder) and dir
#                    (the scene's folder: scene.pcd, truth.json).
python3 "$root/scripts/make-bench-meshes.py" "$root/data/meshes/bunny.ply" "$work/meshes"
bunny="$root/data/meshes/bunny.ply"
m="$work/meshes"
clutter="--distractor @box:0.09,0.06,0.12 --up +z --distractor @cylinder:0.035,0.15 --up +z --distractor @torus:0.05,0.018 --up +z --distractor @sphere:0.045 --distractor @box:0.2,0.04,0.03 --distractor @cylinder:0.06,0.05"
clutter_mm="--distractor @box:90,60,120 --up +z --distractor @cylinder:35,150 --up +z --distractor @torus:50,18 --up +z --distractor @sphere:45 --distractor @box:200,40,30 --distractor @cylinder:60,50"
clutter_small="--distractor @box:0.03,0.02,0.04 --up +z --distractor @cylinder:0.012,0.05 --up +z --distractor @sphere:0.015 --distractor @torus:0.017,0.006 --up +z"
clutter_big="--distractor @box:0.27,0.18,0.36 --up +z --distractor @cylinder:0.1,0.45 --up +z --distractor @sphere:0.13 --distractor @torus:0.15,0.05 --up +z"
kinect="--spacing 0.0017 --distance 0.9 --noise 0.0005"
all_cases="kinect noise-2mm occluded dense-1M bracket millimetres small-5cm large-50cm no-object large-area"

# name: mesh | view spacing | scene options
case_args() {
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

make_case() {
  local sargs
  IFS='|' read -r mesh vspacing sargs <<< "$(case_args "$1")"
  views="$work/views/$(basename "$mesh" .ply)-$vspacing"
  mkdir -p "$work/views"
  [ -f "$views/40.pcd" ] || "$build/tools/views/viewmatch-views" "$mesh" "$views" --spacing "$vspacing" > "$views.log"
  dir="$work/$1"
  # shellcheck disable=SC2086
  "$build/tools/scene/viewmatch-scene" "$dir" $sargs > "$dir.scene.log"
}
