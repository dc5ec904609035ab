#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
# Usage: scripts/fuzz.sh [SECONDS] [pcd|mesh|list|prepared|depth|all]   (default: 600 seconds, all)
# SECONDS=0 builds the targets without running them. FUZZ_TIMEOUT (seconds, default
# 10) is how long one input may take before it counts as a hang: raise it when
# the fuzzers share the machine with other work.
# Each target runs for SECONDS on one core, starting from its corpus in
# fuzz/corpus/ (the prepared-objects target: seeds the build writes, so that
# they follow the format) plus what earlier runs found (build/fuzz/found/);
# inputs that crash are written to build/fuzz/crashes/. Copy them to fuzz/regressions/ once
# fixed: the tests load every file there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
which_targets="${2:-all}"
cd "$root"
bash scripts/install-deps.sh
dir="$root/build/fuzz"
mkdir -p "$dir"
launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "${launcher[@]}" -DVIEWMATCH_FUZZ=ON -DVIEWMATCH_BUILD_TESTS=OFF -DVIEWMATCH_BUILD_TOOLS=OFF > "$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j2 --target fuzz_pcd_loading fuzz_mesh_loading fuzz_model_list \
  fuzz_prepared_objects fuzz_depth_image make_prepared_seed
[ "$seconds" = 0 ] && exit 0

# The sanitizers stop at the first finding; one thread for the resolution.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_NUM_THREADS=1
run() {
  local target="$1" corpus="$2" dict="$3"
  mkdir -p "$dir/found/$target" "$dir/crashes/$target"
  echo "== $target for $seconds s"
  "$dir/fuzz/$target" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=8192 \
    -dict="$dict" -artifact_prefix="$dir/crashes/$target/" -print_final_stats=1 \
    "$dir/found/$target" "$corpus"
}
if [ "$which_targets" = all ] || [ "$which_targets" = pcd ]; then
  run fuzz_pcd_loading "$root/fuzz/corpus/pcd" "$root/fuzz/pcd.dict"
fi
if [ "$which_targets" = all ] || [ "$which_targets" = mesh ]; then
  run fuzz_mesh_loading "$root/fuzz/corpus/mesh" "$root/fuzz/mesh.dict"
fi
if [ "$which_targets" = all ] || [ "$which_targets" = list ]; then
  run fuzz_model_list "$root/fuzz/corpus/list" "$root/fuzz/list.dict"
fi
if [ "$which_targets" = all ] || [ "$which_targets" = depth ]; then
  run fuzz_depth_image "$root/fuzz/corpus/depth" "$root/fuzz/depth.dict"
fi
if [ "$which_targets" = all ] || [ "$which_targets" = prepared ]; then
  mkdir -p "$dir/seeds/prepared"
  "$dir/fuzz/make_prepared_seed" "$dir/seeds/prepared"
  run fuzz_prepared_objects "$dir/seeds/prepared" "$root/fuzz/prepared.dict"
fi
