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

# The README's C++ program, as its text stands, built against the same
# package and run on the demo laid out as it expects (views/bunny, scene.pcd).
snippet="$build/readme-snippet"
rm -rf "$snippet" && mkdir -p "$snippet/views"
awk '/^### As a library/{section=1} section && /^```cpp/{code=1; next} code && /^```/{exit} code{print}' \
  "$root/README.md" > "$snippet/main.cpp"
grep -q "int main" "$snippet/main.cpp" || { echo "README: no C++ program under 'As a library'" >&2; exit 1; }
cat > "$snippet/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(readme_snippet CXX)
set(CMAKE_CXX_STANDARD 14)
find_package(viewmatch REQUIRED)
add_executable(readme_snippet main.cpp)
target_link_libraries(readme_snippet PRIVATE viewmatch::viewmatch)
CMAKE
cmake -S "$snippet" -B "$snippet/build" -DCMAKE_PREFIX_PATH="$prefix" > "$snippet/configure.log" 2>&1 \
  || { cat "$snippet/configure.log"; exit 1; }
cmake --build "$snippet/build" > "$snippet/build.log" 2>&1 || { cat "$snippet/build.log"; exit 1; }
ln -s "$root/data/demo/models" "$snippet/views/bunny"
ln -s "$root/data/demo/scene/scene.pcd" "$snippet/scene.pcd"
out="$(cd "$snippet" && ./build/readme_snippet 2>/dev/null)"
grep -Eq "^bunny 0[.][0-9]+$" <<< "$out" || { echo "README's program found no bunny:" >&2; echo "$out" >&2; exit 1; }
echo "README's C++ program: OK"
