#pragma once
// Prepared objects kept in a file, so that a run loads what an earlier one
// prepared instead of reducing and describing the views again.
//
// Layout (every number little-endian, whatever the host):
//   8 bytes  magic "\x89VMPREP\n" (the high byte and the newline catch text-mode
//            transfers, as PNG's does)
//   uint32   format version (kPreparedFormatVersion)
//   uint64   length of the whole file in bytes, checksum included
//   uint64   object count, then each object:
//     string name (uint64 length, bytes), AutoRadii (each field in declaration
//     order: doubles as IEEE binary64, ints as int32), origin (3 binary64),
//     view_spacing, uint64 view count, then each view: its name, its full point
//     count (uint64), viewpoint, resolution, diameter, centre, reduced cloud,
//     keypoints (uint64 count, int32 each), descriptors (uint64 count, 33
//     binary32 each), fine cloud; then the surface: shared_frame (uint8 0/1),
//     shared_share, uint8 0/1 whether a cloud follows, the cloud, centre.
//     Vectors of floats are 3 binary32; a cloud is a uint64 point count then
//     x y z normal_x normal_y normal_z curvature as binary32 per point.
//   uint64   64-bit FNV-1a of every byte before it
//
// A reader checks, in this order: magic, version (before anything whose
// layout a newer version may change), length (truncation), checksum
// (corruption), then every count against the bytes left and every value the
// recognition relies on (finite lengths and points, keypoints inside their
// cloud, one descriptor per keypoint, shares within 0 to 1, the loop counts
// and the lengths against the voxel within kPreparedLimits), so that what it
// accepts can be recognised with, no count it reads can ask for more memory
// than the file holds, and no field can make a run take without bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "robust/objects/prepared_object.h"

namespace viewmatch {

// 2: AutoRadii::pair_normal_tolerance after pair_tolerance.
constexpr std::uint32_t kPreparedFormatVersion = 2;
// The most a reader accepts of what sets a run's time and memory: ten times
// the recipe's counts (deriveAutoRadii), and lengths within a factor of the
// voxel either way. The recipe and the Recognizer's options stay well inside;
// a file beyond them was made by hand or damaged on purpose.
struct PreparedLimits {
  int matches_per_keypoint;
  int ransac_iterations;
  int max_hypotheses;
  int icp_iterations;
  double length_to_leaf;
};
constexpr PreparedLimits kPreparedLimits{50, 30000, 40, 300, 1e4};

// Magic, version and length: where the object count starts.
constexpr std::size_t kPreparedHeaderBytes = 8 + 4 + 8;

// The file's bytes. Writes what it is given; the reader decides what it accepts.
std::string serializePreparedObjects(const std::vector<PreparedObject>& objects);

// Throws std::runtime_error with a one-line reason that names no file (the
// caller knows which it read) when `bytes` are not a whole, intact file of a
// version this build reads, or hold values the recognition cannot use.
std::vector<PreparedObject> parsePreparedObjects(const std::string& bytes);

// Rewrites the length and checksum of `bytes` (from the version on, as they
// stand) so that an edited file passes the integrity checks: lets tests and
// the fuzzer reach the checks behind them. Bytes too short for a header are
// left as they are.
void resealPreparedObjects(std::string& bytes);

// serializePreparedObjects, written atomically (atomic_file.h). Throws
// std::runtime_error naming `path` when it cannot be written; an earlier file
// there is then left as it was.
void writePreparedObjects(const std::string& path, const std::vector<PreparedObject>& objects);

// Reads and parses the file at `path`. Throws std::runtime_error whose
// message is the reason (unreadable, or parsePreparedObjects's), without the
// path: the caller names the file.
std::vector<PreparedObject> readPreparedObjects(const std::string& path);

// Whether the file at `path` starts with the magic: a cheap way to tell a
// prepared-objects file from a PCD or a list of views. False when unreadable.
bool looksLikePreparedObjects(const std::string& path);

}  // namespace viewmatch
