#pragma once
// A voxel's cell packed into one 64-bit key, for the hash maps and sorts of
// the voxel reduction, the point grid and the object's surface.

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

namespace viewmatch {

// The cell of coordinate `v` along one axis, for voxels of `size`.
inline long voxelCell(float v, double size) { return static_cast<long>(std::floor(static_cast<double>(v) / size)); }

// 21 bits per axis, offset by 2^20 so that negative cells pack as well: cells
// -2^20 .. 2^20 - 1 on every axis get distinct keys, ordered as (x, y, z).
// Beyond that a coordinate wraps (keeps its low 21 bits): a cell then shares
// its key only with cells a multiple of 2^21 away on an axis, never with its
// neighbours, where clamping would give every cell past the edge the edge's
// key. Within the range the two are the same, and real clouds lie within it
// (2^20 cells is ten kilometres at a centimetre voxel), although the unit
// check refuses only clouds reaching over 1e9 cells from their origin.
inline std::uint64_t voxelKey(long x, long y, long z) {
  const auto c = [](long v) { return static_cast<std::uint64_t>(v + (1L << 20)) & 0x1FFFFF; };
  return (c(x) << 42) | (c(y) << 21) | c(z);
}

// The key of the cell of `size` that holds `p`.
inline std::uint64_t voxelKey(const Eigen::Vector3f& p, double size) {
  return voxelKey(voxelCell(p.x(), size), voxelCell(p.y(), size), voxelCell(p.z(), size));
}

}  // namespace viewmatch
