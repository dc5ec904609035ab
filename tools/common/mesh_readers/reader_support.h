#pragma once
// Small pieces the mesh readers share.

#include <cctype>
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

// A file name's extension with its dot, in lower case ("" without one).
inline std::string lowerExtension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace reader
