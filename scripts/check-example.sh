#!/usr/bin/env bash
# Installs the library from a build tree, builds examples/print_poses against
# the installed package with find_package(viewmatch), and runs it on the demo.
#   bash scripts/check-example.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
prefix="$build/install-tree"
rm -rf "$prefix" "$build/example"
cmake --install "$build" --prefix "$prefix" > "$build/install.log"
cmake -S "$root/examples/print_poses" -B "$build/example" -DCMAKE_PREFIX_PATH="$prefix" \
  > "$build/example-configure.log" 2>&1 || { cat "$build/example-configure.log"; exit 1; }
cmake --build "$build/example" -j2 > "$build/example-build.log" 2>&1 || { cat "$build/example-build.log"; exit 1; }
out="$("$build/example/print_poses" "$root/data/demo/scene/scene.pcd" "$root/data/demo/models/0.pcd" 2>/dev/null)"
echo "$out"
# One count line for the view, and at least one pose line of 16 numbers.
grep -q "^$root/data/demo/models/0.pcd: [1-9][0-9]* instances$" <<< "$out"
grep -Eq "^$root/data/demo/models/0.pcd( [-0-9.e]+){16}$" <<< "$out"
echo "example consumer: OK"
