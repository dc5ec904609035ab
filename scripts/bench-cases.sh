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
all_cases="kinect noise-2mm occluded dense-1M bracket millimetres small-5cm large-50cm no-object large-area occluded-21views occluded-11views"
# Cases cut from real depth-camera captures (../shared/real-captures beside the
# project, or $VIEWMATCH_CAPTURES; PCL's test data, BSD licence, see that
# folder's README): a box cut from one frame is sought in that frame moved by a
# seeded rigid motion, in the next frames (real noise on both sides), from a
# tenth of its points, with the frame at a third of its density, half out of
# sight; and views are sought in captures that do not hold their object.
captures="${VIEWMATCH_CAPTURES:-$root/../shared/real-captures}"
capture_cases="capture-moved capture-next capture-third capture-sparse capture-dense-model capture-hidden capture-absent bunny-in-capture room-in-capture"
frame_a="$captures/frame_20121214T142255.814212.pcd"
frame_b="$captures/frame_20121214T142256.068683.pcd"
frame_c="$captures/frame_20121214T142256.332395.pcd"
people="$captures/five_people.pcd"
# The seeds of every scene move by BENCH_SEED_OFFSET (default 0): other
# scenes of the same kinds, to choose thresholds on and to check them on.
seed_offset="${BENCH_SEED_OFFSET:-0}"

# name: mesh | view spacing | scene options
case_args() {
  case "$1" in
    kinect)     echo "$bunny|0.0017|--seed 31 --target $bunny --up +y --count 2 $clutter $kinect" ;;
    noise-2mm)  echo "$bunny|0.003|--seed 25 --target $bunny --up +y --count 2 $clutter --spacing 0.003 --noise 0.002" ;;
    occluded|occluded-21views|occluded-11views) echo "$bunny|0.0017|--seed 24 --target $bunny --up +y --occlude 0.5 $clutter $kinect" ;;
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

# crop KEEP: the box cut from frame A as one model view (a seeded share KEEP of
# its points); sets views.
crop() {
  views="$work/views/crop-$1"
  mkdir -p "$views"
  [ -f "$views/0.pcd" ] || "$build/bench/capture_case" crop "$frame_a" "$views/0.pcd" --pixels 376 178 506 318 \
    --range 0.8 1.015 --keep "$1" --seed 7 2> "$views.log"
}

# capture_case_args NAME: crop share | capture | options of `capture_case scene`
capture_case_args() {
  case "$1" in
    capture-moved)       echo "1|$frame_a|--target CROP" ;;
    capture-next)        echo "1|$frame_b|--target CROP --reference $frame_a" ;;
    capture-third)       echo "1|$frame_c|--target CROP --reference $frame_a" ;;
    capture-sparse)      echo "0.1|$frame_b|--target CROP --reference $frame_a" ;;
    capture-dense-model) echo "1|$frame_b|--target CROP --reference $frame_a --keep 0.333" ;;
    capture-hidden)      echo "0.1|$frame_b|--target CROP --reference $frame_a --hide-half" ;;
    capture-absent)      echo "1|$people|" ;;
    bunny-in-capture)    echo "bunny|$frame_b|" ;;
    room-in-capture)     echo "room|$frame_b|" ;;
    *) return 1 ;;
  esac
}

make_case() {
  local sargs seed share capture
  dir="$work/$1"
  [ "$seed_offset" = 0 ] || dir="$work/$1+$seed_offset"
  local reuse=0
  [ "${BENCH_REUSE_SCENES:-0}" = 1 ] && [ -f "$dir/scene.pcd" ] && [ -f "$dir/truth.json" ] && reuse=1
  local args
  if args="$(capture_case_args "$1")"; then
    IFS='|' read -r share capture sargs <<< "$args"
    [ -f "$frame_a" ] || { echo "no captures in $captures (set VIEWMATCH_CAPTURES)" >&2; exit 1; }
    if [ "$share" = bunny ]; then
      mesh="$bunny"; vspacing=0.0017
      views="$work/views/bunny-$vspacing"
      mkdir -p "$work/views"
      [ -f "$views/40.pcd" ] || "$build/tools/views/viewmatch-views" "$mesh" "$views" --spacing "$vspacing" > "$views.log"
    elif [ "$share" = room ]; then
      # Pieces of another room as views: two people's torsos, a wall, the floor.
      mesh="$people"; vspacing="capture"
      views="$work/views/room"
      mkdir -p "$views"
      local k=0 box
      for box in "40 150 140 300" "480 150 590 300" "240 90 330 150" "180 380 320 470"; do
        # shellcheck disable=SC2086
        [ -f "$views/$k.pcd" ] || "$build/bench/capture_case" crop "$people" "$views/$k.pcd" --pixels $box 2>> "$views.log"
        k=$((k + 1))
      done
    else
      crop "$share"
      mesh="$views/0.pcd"; vspacing="capture"
    fi
    [ "$reuse" = 1 ] && return
    # shellcheck disable=SC2086
    "$build/bench/capture_case" scene "$capture" "$dir" --seed $((11 + seed_offset)) ${sargs//CROP/$views/0.pcd} 2> "$dir.scene.log"
    return
  fi
  IFS='|' read -r mesh vspacing sargs <<< "$(case_args "$1")"
  views="$work/views/$(basename "$mesh" .ply)-$vspacing"
  mkdir -p "$work/views"
  [ -f "$views/40.pcd" ] || "$build/tools/views/viewmatch-views" "$mesh" "$views" --spacing "$vspacing" > "$views.log"
  # Sparse view sets: every second view (21 of 41) or every fourth (11).
  local step=0 k
  case "$1" in *-21views) step=2 ;; *-11views) step=4 ;; esac
  if [ "$step" -gt 0 ]; then
    local subset="$views-every-$step"
    mkdir -p "$subset"
    for ((k = 0; k * step <= 40; ++k)); do ln -sf "$views/$((k * step)).pcd" "$subset/$k.pcd"; done
    views="$subset"
  fi
  seed=$(sed -E 's/.*--seed ([0-9]+).*/\1/' <<< "$sargs")
  sargs="${sargs/--seed $seed/--seed $((seed + seed_offset))}"
  [ "$reuse" = 1 ] && return
  # shellcheck disable=SC2086
  "$build/tools/scene/viewmatch-scene" "$dir" $sargs > "$dir.scene.log"
}
