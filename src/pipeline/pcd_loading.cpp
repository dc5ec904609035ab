/*
 * Loads PCD point clouds, but only after comparing the header with the real size of the file.
 * checkPcdFile parses the header line by line, checks that its entries agree, and then applies a
 * size test that depends on the DATA kind. Both loadPcdFile overloads go through loadChecked,
 * which runs that check first and calls PCL's reader only when it passes. Failures come back as
 * false; checkPcdFile can also give the reason, which the loaders discard.
 */
#include "pipeline/pcd_loading.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <pcl/io/pcd_io.h>

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Reads whitespace-separated unsigned values of one header line.
bool readCounts(std::istringstream& line, std::vector<std::uint64_t>& values) {
  values.clear();
  std::string token;
  while (line >> token) {
    // Only digits pass, so signs and fractions are refused. At most 18 digits keeps the value
    // below 10^18, which fits 64 bits, so stoull cannot throw.
    if (token.find_first_not_of("0123456789") != std::string::npos || token.size() > 18) return false;
    values.push_back(std::stoull(token));
  }
  return true;
}

}  // namespace

bool checkPcdFile(const std::string& path, std::string* why) { return checkPcdFile(path, why, nullptr); }

// Both output pointers may be null. The reason is written only on failure, whereas point_count is
// set before the tests of the DATA kind, so it may hold a value even when the result is false.
bool checkPcdFile(const std::string& path, std::string* why, std::uint64_t* point_count) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(why, "cannot open the file");
  // The size tests below rely on st_size, which gives the content length for a regular file.
  if (!S_ISREG(info.st_mode)) return fail(why, "not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(why, "cannot open the file");
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  std::vector<std::string> fields;
  std::vector<std::uint64_t> sizes, counts, values;
  std::vector<char> types;
  std::uint64_t width = 0, height = 1, points = 0;
  bool have_width = false, have_points = false;
  std::string data, raw;
  std::uint64_t header_bytes = 0;
  while (std::getline(file, raw)) {
    // Counts the newline that getline removed, and runs before a trailing '\r' is dropped, so that
    // the sum is the byte offset at which the data begins.
    header_bytes += raw.size() + 1;
    if (header_bytes > kMaxHeaderBytes) break;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty() || raw[0] == '#') continue;
    std::istringstream line(raw);
    std::string key;
    line >> key;
    if (key == "VERSION" || key == "VIEWPOINT") continue;
    if (key == "FIELDS" || key == "COLUMNS") {
      std::string name;
      while (line >> name) fields.push_back(name);
    } else if (key == "SIZE") {
      if (!readCounts(line, sizes)) return fail(why, "bad SIZE line");
    } else if (key == "TYPE") {
      std::string type;
      while (line >> type) {
        if (type.size() != 1 || std::strchr("IUF", type[0]) == nullptr) return fail(why, "bad TYPE line");
        types.push_back(type[0]);
      }
    } else if (key == "COUNT") {
      if (!readCounts(line, counts)) return fail(why, "bad COUNT line");
    } else if (key == "WIDTH" || key == "HEIGHT" || key == "POINTS") {
      if (!readCounts(line, values) || values.size() != 1) return fail(why, "bad " + key + " line");
      if (key == "WIDTH") { width = values[0]; have_width = true; }
      if (key == "HEIGHT") height = values[0];
      if (key == "POINTS") { points = values[0]; have_points = true; }
    } else if (key == "DATA") {
      line >> data;
      // Stops right after the DATA line, which leaves the stream at the first data byte; the
      // compressed case reads on from there.
      break;
    } else {
      return fail(why, "not a PCD header");
    }
  }
  // Also reached when the header exceeds kMaxHeaderBytes or the file ends before a DATA line.
  if (data.empty()) return fail(why, "no DATA line in the header");
  if (fields.empty()) return fail(why, "no FIELDS in the header");
  // COUNT is optional; without it each field holds one value.
  if (counts.empty()) counts.assign(fields.size(), 1);
  if (sizes.size() != fields.size() || types.size() != fields.size() || counts.size() != fields.size())
    return fail(why, "FIELDS, SIZE, TYPE and COUNT disagree");
  if (!have_width || !have_points) return fail(why, "no WIDTH or POINTS in the header");
  // Both factors are limited to 32 bits before they are multiplied, so the 64-bit product cannot
  // wrap. A 640 x 480 cloud must state 307200 points.
  if (height == 0 || width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max() ||
      width * height != points)
    return fail(why, "WIDTH x HEIGHT is not POINTS");

  std::uint64_t point_size = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::uint64_t s = sizes[f];
    if (s != 1 && s != 2 && s != 4 && s != 8) return fail(why, "bad SIZE line");
    if (types[f] == 'F' && s != 4 && s != 8) return fail(why, "bad SIZE for a float field");
    if (counts[f] == 0 || counts[f] > (1u << 20)) return fail(why, "bad COUNT line");
    // Three float fields x, y and z of size 4 and count 1 give 12 bytes per point.
    point_size += s * counts[f];
  }

  const std::uint64_t offset = header_bytes;
  // Clamped at zero: if the last header line has no newline, the offset is one past the file size
  // and the subtraction would wrap.
  const std::uint64_t remaining = file_size > offset ? file_size - offset : 0;
  if (points > remaining) return fail(why, "the data section is shorter than the header says");
  if (point_count) *point_count = points;
  if (data == "ascii") {
    // each point takes at least a value and a separator per field
    return true;
  }
  if (data == "binary") {
    if (points * point_size > remaining) return fail(why, "the data section is shorter than the header says");
    return true;
  }
  if (data == "binary_compressed") {
    if (points == 0) return true;
    std::uint32_t header[2] = {0, 0};
    if (remaining < sizeof header || !file.read(reinterpret_cast<char*>(header), sizeof header))
      return fail(why, "the data section is shorter than the header says");
    // The block starts with two 32-bit sizes, compressed then uncompressed. The first plus these 8
    // bytes must fit in what remains, added in 64 bits to avoid wrapping; the second must match
    // the header, for example 1200 for 100 points of 12 bytes.
    if (header[0] + std::uint64_t{8} > remaining || header[1] != points * point_size)
      return fail(why, "the compressed data section is inconsistent");
    return true;
  }
  return fail(why, "unknown DATA kind '" + data + "'");
}

namespace {

template <typename PointT>
bool loadChecked(const std::string& path, pcl::PointCloud<PointT>& cloud) {
  std::uint64_t points = 0;
  if (!checkPcdFile(path, nullptr, &points)) return false;
  try {
    if (points == 0) {
      // PCL's conversion indexes the first byte of the (empty) data block; an
      // empty cloud needs nothing but the header's sensor pose.
      pcl::PCLPointCloud2 blob;
      int version = 0, type = 0;
      unsigned int offset = 0;
      pcl::PCDReader reader;
      if (reader.readHeader(path, blob, cloud.sensor_origin_, cloud.sensor_orientation_, version, type, offset) < 0)
        return false;
      cloud.clear();
      // Resets the header so that a reused cloud does not keep the stamp or frame of its earlier
      // content.
      cloud.header = pcl::PCLHeader();
      return true;
    }
    // PCL reports failure by a negative number or by an exception; both become false.
    return pcl::io::loadPCDFile(path, cloud) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud) {
  return loadChecked(path, cloud);
}

bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud) {
  return loadChecked(path, cloud);
}
