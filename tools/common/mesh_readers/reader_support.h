#pragma once
// Small pieces the mesh readers share.

#include <limits>
#include <string>

namespace reader {

// Sets `why` (when given) and returns false, for one-line failures.
inline bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Beyond float's range a coordinate becomes an infinity, which the caller refuses.
inline float toFloat(double v) {
  const double largest = std::numeric_limits<float>::max();
  if (v > largest) return std::numeric_limits<float>::infinity();
  if (v < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace reader
