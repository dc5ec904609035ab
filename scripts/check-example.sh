#!/usr/bin/env bash
# Installs the library from a build tree, builds examples/print_poses against
# the installed package with find_package(viewmatch), and runs it on the demo.
# The example is declared C++ only, as a consumer may be, and its program must
# not load VTK or PCL's window or I/O libraries: the library needs none of them.
#   bash scripts/check-example.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
prefix="$build/install-tree"
rm -rf "$prefix" "$build/example"
cmake --install "$build" --prefix "$prefix" > "$build/install.log"
cmake -S "$root/examples/print_poses" -B "$build/example" -DCMAKE_PREFIX_PATH="$prefix" \
  > "$build/example-configure.log" 2>&1 || { cat "$build/example-configure.log"; exit 1; }
if grep -q '^CMAKE_C_COMPILER:' "$build/example/CMakeCache.txt"; then
  echo "the example enables C: declare it C++ only, as the check is meant to show it works so" >&2
  exit 1
fi
cmake --build "$build/example" -j2 > "$build/example-build.log" 2>&1 || { cat "$build/example-build.log"; exit 1; }
unwanted="$(ldd "$build/example/print_poses" | grep -Eo 'lib(vtk|pcl_visualization|pcl_io)[^ ]*' | sort -u || true)"
if [ -n "$unwanted" ]; then
  echo "the example loads libraries the recognition does not use:" >&2
  echo "$unwanted" >&2
  exit 1
fi
views=()
for k in 0 1 2 3 4 5 6 7; do views+=("$root/data/demo/models/$k.pcd"); done
out="$("$build/example/print_poses" "$root/data/demo/scene/scene.pcd" "${views[@]}" 2>/dev/null)"
echo "$out"
# A count line, and at least one object: its name, score and 16 pose numbers.
grep -Eq "^[1-9][0-9]* objects$" <<< "$out"
grep -Eq "^object [01][.][0-9]{3}( [-0-9.e]+){16}$" <<< "$out"
echo "example consumer: OK"
