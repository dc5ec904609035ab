# Sourced by the benchmark scripts: require_built BUILD_DIR HINT TOOL... stops
# with one line naming the first TOOL (a path below BUILD_DIR) that is not built.
require_built() {
  local build="$1" hint="$2"
  shift 2
  local tool
  for tool in "$@"; do
    [ -x "$build/$tool" ] || { echo "missing $build/$tool: $hint"; exit 1; }
  done
}
