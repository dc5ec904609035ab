/*
 * Turns the bytes of a PCD file into a point cloud, refusing with a one-line reason whatever does
 * not fit its header. Both public overloads go through readCloud, which turns exceptions into
 * refusals, to readCloudUnguarded, which parses the header, picks the needed fields and hands the
 * data section to the reader for its storage form. The two binary forms are first described as
 * columns and share one loop, while ascii is taken line by line. Points from either route pass
 * through one CloudFiller, which checks their values and must see the calls reserve, add,
 * centreKept and finish in that order.
 */
#include "io/pcd_data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

#include "io/lzf.h"
#include "io/pcd_header.h"

namespace {

// Beyond this the squared distances of the nearest-neighbour search overflow
// float and the search structures stop finding anything.
constexpr double kMaxCoordinate = 1e18;
// LZF's longest back-reference takes 3 bytes and stands for 264.
constexpr std::uint64_t kMaxLzfRatio = 88;

// The position here is the slot number used throughout: index[s], columns[s], v[s] and values[s]
// all mean the field kSlotNames[s], and setPoint relies on the same order.
const char* const kSlotNames[6] = {"x", "y", "z", "vp_x", "vp_y", "vp_z"};

using pcd_reading::fail;

// Formats with the stream's default six significant digits, so a huge coordinate reads as 2e+18 in
// a reason rather than as a long row of digits.
std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The fields a point type takes from the file: x, y, z, then, when `slots` is
// 6, vp_x, vp_y, vp_z. -1 for a viewpoint field the file lacks.
bool findSlots(const PcdHeader& header, int slots, int index[6], std::string* why) {
  // A lacking x, y or z refuses the cloud. A lacking viewpoint field only leaves -1 in its slot,
  // which the readers turn into the value 0.
  for (int s = 0; s < slots; ++s) {
    index[s] = header.find(kSlotNames[s]);
    if (index[s] < 0) {
      if (s < 3) return fail(why, std::string("the cloud has no ") + kSlotNames[s] + " field");
      continue;
    }
    const PcdField& f = header.fields[static_cast<std::size_t>(index[s])];
    // valueAt can only decode a float or a double, and the ascii reader takes one word per slot,
    // so any other layout of a taken field has to stop here. Fields that are not taken may have
    // any type.
    if (f.type != 'F' || (f.size != 4 && f.size != 8) || f.count != 1) {
      return fail(why, std::string("field ") + kSlotNames[s] + " is stored as TYPE " + std::string(1, f.type) +
                           " SIZE " + std::to_string(f.size) + " COUNT " + std::to_string(f.count) +
                           "; it must be one float (TYPE F, SIZE 4 or 8)");
    }
  }
  return true;
}

// Overloaded on the point type so that CloudFiller can fill either cloud with the same code; here
// the viewpoint values are dropped.
void setPoint(pcl::PointXYZ& p, const float v[6]) {
  p.x = v[0];
  p.y = v[1];
  p.z = v[2];
}

void setPoint(pcl::PointWithViewpoint& p, const float v[6]) {
  p.x = v[0];
  p.y = v[1];
  p.z = v[2];
  p.vp_x = v[3];
  p.vp_y = v[4];
  p.vp_z = v[5];
}

// Takes the points one by one, checks their values and fills the cloud.
template <typename PointT>
class CloudFiller {
 public:
  // Only a cloud with more than one row counts as organized. The choice is fixed here because add
  // needs it for every invalid point, long before finish sets the dimensions.
  CloudFiller(pcl::PointCloud<PointT>& cloud, const PcdHeader& header, int slots, bool centre)
      : cloud_(cloud), organized_(header.height > 1 && header.points > 0), slots_(slots), centre_(centre) {
    cloud_.clear();
  }

  // Called once the data section is known to hold `points` points.
  void reserve(std::uint64_t points) {
    // When centring, the points wait in kept_ as six doubles each and the cloud itself is reserved
    // later, in centreKept, by the number of points really kept.
    if (centre_) kept_.reserve(static_cast<std::size_t>(points) * 6);
    else cloud_.reserve(static_cast<std::size_t>(points));
  }

  // Point `index` (from 0) with its values in `v`; unused viewpoint slots hold 0.
  bool add(std::uint64_t index, const double v[6], std::string* why) {
    // One non-finite value in a taken slot, a viewpoint slot included, makes the whole point
    // invalid. Returning true for a dropped point lets the reader go on; false means the file is
    // refused.
    bool finite = true;
    float values[6] = {0, 0, 0, 0, 0, 0};
    for (int s = 0; s < slots_; ++s) {
      if (!std::isfinite(v[s])) {
        finite = false;
        values[s] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      // Tested before the cast because converting a double outside float's range is undefined. A
      // value such as 1e39 stops here, while 2e18 fits a float and is stopped by the next test.
      // Both limits hold for viewpoint values too.
      if (std::abs(v[s]) > std::numeric_limits<float>::max()) {
        return fail(why, "point " + std::to_string(index + 1) + " has " + kSlotNames[s] + " = " + number(v[s]) +
                             ", beyond the range of float");
      }
      if (std::abs(v[s]) > kMaxCoordinate) {
        return fail(why, "point " + std::to_string(index + 1) + " has " + kSlotNames[s] + " = " + number(v[s]) +
                             ": coordinates beyond +/-1e18 break the nearest-neighbour search");
      }
      values[s] = static_cast<float>(v[s]);
    }
    if (!finite) {
      dense_ = false;
      // Without rows an invalid point is simply left out. An organized cloud has to keep it, since
      // dropping one would move every later point to another row and column.
      if (!organized_) return true;
      // A point with only x missing gets NaN in y and z as well, so code that tests a single
      // coordinate still sees it as invalid. Viewpoint values are left as they are.
      values[0] = values[1] = values[2] = std::numeric_limits<float>::quiet_NaN();
    }
    if (centre_) {
      // Kept in double until the centre is known.
      const double nan = std::numeric_limits<double>::quiet_NaN();
      // Always pushes six values, as centreKept walks the vector in steps of six. An invalid point
      // stores NaN for x, y and z, and slots that are not taken store 0.
      for (int s = 0; s < 6; ++s) kept_.push_back(s < slots_ && (finite || s >= 3) ? v[s] : s < 3 ? nan : 0.0);
      if (finite) {
        // Invalid points never reach the bounds; a NaN or a stray value of a half-read point would
        // otherwise shift the centre of the whole cloud.
        for (int s = 0; s < 3; ++s) low_[s] = std::min(low_[s], v[s]), high_[s] = std::max(high_[s], v[s]);
      }
      return true;
    }
    PointT p;
    setPoint(p, values);
    cloud_.push_back(p);
    return true;
  }

  // The centre of the finite points' bounds (0 without any), subtracted from
  // the kept points in double before they become floats.
  void centreKept(double centre[3], bool given) {
    // With no finite point, or without centring, low_ is still above high_ and the result is 0, so
    // the caller may subtract it in any case. Bounds of 10 and 20 give 15. A given centre is left
    // untouched and used as it is.
    if (!given)
      for (int s = 0; s < 3; ++s) centre[s] = low_[s] <= high_[s] ? 0.5 * low_[s] + 0.5 * high_[s] : 0.0;
    if (!centre_) return;
    cloud_.reserve(kept_.size() / 6);
    float values[6];
    for (std::size_t i = 0; i < kept_.size(); i += 6) {
      // s % 3 makes vp_x move with x, vp_y with y and vp_z with z. Subtracting first keeps the
      // small digits: near 500000 floats are 0.03125 apart, but 500000.01 less a centre of 500000
      // is 0.01, which a float holds well.
      for (int s = 0; s < 6; ++s) values[s] = static_cast<float>(kept_[i + static_cast<std::size_t>(s)] - centre[s % 3]);
      PointT p;
      setPoint(p, values);
      cloud_.push_back(p);
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // alongside the finished cloud.
    std::vector<double>().swap(kept_);
  }

  // Must run after the last point is added, because PCL's push_back resets the cloud to a single
  // row. For an organized cloud no point was dropped and parsePcdHeader has checked WIDTH x HEIGHT
  // against POINTS, so the dimensions match the size. Otherwise invalid points are gone and the
  // cloud is dense.
  void finish(const PcdHeader& header) {
    if (organized_) {
      cloud_.width = header.width;
      cloud_.height = header.height;
      cloud_.is_dense = dense_;
    } else {
      cloud_.width = static_cast<std::uint32_t>(cloud_.size());
      cloud_.height = 1;
      cloud_.is_dense = true;
    }
  }

 private:
  // The caller's cloud, filled in place; the filler must not outlive it.
  pcl::PointCloud<PointT>& cloud_;
  bool organized_;
  int slots_;
  bool centre_;
  // Turns false at the first invalid point. It matters only for an organized cloud, where such
  // points stay in.
  bool dense_ = true;
  std::vector<double> kept_;  // with centre_: six values per point
  // The bounds start inside out, so the first finite point replaces both ends and low_ > high_
  // still means that none has come.
  double low_[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high_[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

// Shared by all three readers, so that a short data section is reported in the same words whatever
// its storage form.
std::string shortBy(const PcdHeader& header, std::uint64_t holds) {
  return "header says " + std::to_string(header.points) + " points, data holds " + std::to_string(holds);
}

// One value column of a binary layout: value i starts at base + i * stride.
struct Column {
  // Stays null for a slot the file has no field for; fillFromColumns then supplies 0.
  const unsigned char* base = nullptr;
  std::uint64_t stride = 0;
  bool is_double = false;
};

// Copies the bytes out instead of casting the pointer, because a value may start at any address: a
// one-byte field before x is enough to misalign it. The bytes are taken in the machine's own
// order.
double valueAt(const Column& c, std::uint64_t i) {
  const unsigned char* p = c.base + i * c.stride;
  if (c.is_double) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

// Stops at the first point the filler refuses and leaves `why` as the filler set it. Slots from
// `slots` on keep their 0.
template <typename PointT>
bool fillFromColumns(const PcdHeader& header, const Column columns[6], int slots, CloudFiller<PointT>& filler,
                     std::string* why) {
  double v[6] = {0, 0, 0, 0, 0, 0};
  for (std::uint64_t i = 0; i < header.points; ++i) {
    for (int s = 0; s < slots; ++s) v[s] = columns[s].base ? valueAt(columns[s], i) : 0.0;
    if (!filler.add(i, v, why)) return false;
  }
  return true;
}

template <typename PointT>
bool readBinary(const char* bytes, std::size_t size, const PcdHeader& header, const int index[6], int slots,
                CloudFiller<PointT>& filler, std::string* why) {
  // data_offset is never past `size`, so this cannot wrap. The division counts whole points only:
  // 100 bytes at 16 per point hold 6. Bytes beyond the declared points are ignored.
  const std::uint64_t remaining = size - header.data_offset;
  const std::uint64_t holds = remaining / header.point_bytes;
  if (header.points > holds) return fail(why, shortBy(header, holds));
  // Comes after the size check, so the memory asked for is backed by real data and not just by a
  // number in the header.
  filler.reserve(header.points);
  Column columns[6];
  for (int s = 0; s < slots; ++s) {
    if (index[s] < 0) continue;
    const PcdField& f = header.fields[static_cast<std::size_t>(index[s])];
    // Points lie one after another, so the stride is the whole point. With x, y, z as floats, y
    // starts at byte 4 and steps by 12, which puts the third point's y at 28.
    columns[s] = Column{reinterpret_cast<const unsigned char*>(bytes) + header.data_offset + f.offset,
                        header.point_bytes, f.size == 8};
  }
  return fillFromColumns(header, columns, slots, filler, why);
}

// PCL's binary_compressed: the 32-bit compressed and uncompressed sizes, then
// LZF data that unpacks to one column per field (fields named "_", padding, are
// not stored), each the field's values for all points in order.
template <typename PointT>
bool readCompressed(const char* bytes, std::size_t size, const PcdHeader& header, const int index[6], int slots,
                    CloudFiller<PointT>& filler, std::string* why) {
  const std::uint64_t remaining = size - header.data_offset;
  if (remaining < 8) return fail(why, shortBy(header, 0) + " (no compressed data)");
  std::uint32_t compressed = 0, unpacked = 0;
  std::memcpy(&compressed, bytes + header.data_offset, 4);
  std::memcpy(&unpacked, bytes + header.data_offset + 4, 4);
  // Differs from header.point_bytes when there is padding: x, y, z and a "_" field of 4 bytes each
  // make 16 there but 12 here. It is never 0, as findSlots has already required x, y and z.
  std::uint64_t stored_point_bytes = 0;
  for (const PcdField& f : header.fields)
    if (f.name != "_") stored_point_bytes += f.bytes();
  // The format stores the unpacked size in 32 bits.
  if (header.points > std::numeric_limits<std::uint32_t>::max() / stored_point_bytes) {
    return fail(why, "header says " + std::to_string(header.points) +
                         " points, more than binary_compressed data can hold");
  }
  const std::uint64_t expected = header.points * stored_point_bytes;
  // The sizes must agree exactly. A column's start depends on the number of points, so with any
  // other size the columns would be read from the wrong places.
  if (unpacked != expected) {
    const std::uint64_t holds = stored_point_bytes ? unpacked / stored_point_bytes : 0;
    return fail(why, shortBy(header, holds) + " (" + std::to_string(unpacked) + " bytes unpacked, " +
                         std::to_string(expected) + " needed)");
  }
  // The subtraction cannot wrap, since at least 8 bytes were found above. Bytes after the
  // compressed block are allowed.
  if (compressed == 0 || compressed > remaining - 8) {
    return fail(why, "the compressed data is cut short: " + std::to_string(remaining - 8) + " of " +
                         std::to_string(compressed) + " bytes");
  }
  // Done before the buffer is allocated, so a few bytes cannot ask for gigabytes: 10 compressed
  // bytes can stand for 880 at most.
  if (expected > kMaxLzfRatio * compressed) {
    return fail(why, std::to_string(compressed) + " compressed bytes cannot unpack to the " + std::to_string(expected) +
                         " the header needs");
  }
  std::vector<unsigned char> buffer;
  // Caught here rather than in readCloud so that the reason can give the number of bytes.
  try {
    buffer.resize(static_cast<std::size_t>(expected));
  } catch (const std::bad_alloc&) {
    return fail(why, "not enough memory for " + std::to_string(expected) + " bytes of points");
  }
  const std::size_t got = lzfDecode(reinterpret_cast<const unsigned char*>(bytes) + header.data_offset + 8, compressed,
                                    buffer.data(), buffer.size());
  // `unpacked` equals the buffer's size by now, so anything but a completely filled buffer is
  // refused.
  if (got != unpacked) return fail(why, "the compressed data is corrupt");
  filler.reserve(header.points);

  Column columns[6];
  // Start of the current field's column in the buffer. It has to advance over stored fields nobody
  // takes as well: with 100 points and four float fields, the third column starts at 800.
  std::uint64_t start = 0;
  for (std::size_t f = 0; f < header.fields.size(); ++f) {
    const PcdField& field = header.fields[f];
    if (field.name == "_") continue;
    for (int s = 0; s < slots; ++s) {
      // A taken field has COUNT 1, so its bytes are exactly one value and serve as the step from
      // point to point.
      if (index[s] == static_cast<int>(f)) columns[s] = Column{buffer.data() + start, field.bytes(), field.size == 8};
    }
    start += header.points * field.bytes();
  }
  return fillFromColumns(header, columns, slots, filler, why);
}

// strtod needs a terminating NUL, which a word inside the file lacks, hence the copy; one string
// is reused for all words. The whole word must be used up, so "1.5m" fails, while "nan" and "inf"
// pass and are left to CloudFiller::add. The caller quotes `scratch` in its reason.
bool parseValue(const char* begin, const char* end, std::string& scratch, double& value) {
  scratch.assign(begin, end);
  char* stop = nullptr;
  value = std::strtod(scratch.c_str(), &stop);
  return stop == scratch.c_str() + scratch.size();
}

// '\r' counts as blank so that lines ending in CR LF give the same words. '\n' is absent because
// lines are cut before they are split.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One line per point, the fields' values in order separated by blanks; blank
// lines are skipped. Every line must hold exactly the header's number of values.
template <typename PointT>
bool readAscii(const char* bytes, std::size_t size, const PcdHeader& header, const int index[6], int slots,
               CloudFiller<PointT>& filler, std::string* why) {
  // Bounds the reservation below by the file's own size, whatever POINTS says. The + 1 stands for
  // a last line without a newline: "1 2 3" is 5 bytes, and 6 / 6 gives one point.
  const std::uint64_t remaining = size - header.data_offset;
  // Each value takes at least one character and a separator.
  filler.reserve(std::min(header.points, (remaining + 1) / (2 * header.values_per_point)));
  // The position on a line of each value taken.
  std::uint64_t position[6] = {0, 0, 0, 0, 0, 0};
  // Tells a lacking field apart from one at position 0; without it, a lacking vp_x would take the
  // first value of the line.
  int wanted_at[6];
  for (int s = 0; s < slots; ++s) {
    wanted_at[s] = index[s];
    if (index[s] < 0) continue;
    // Adds up COUNT rather than fields: after a field with COUNT 3, the next one is at position 3.
    for (int f = 0; f < index[s]; ++f) position[s] += header.fields[static_cast<std::size_t>(f)].count;
  }
  std::uint64_t line = 1;
  // Counts from the top of the file, so that a reason names the line number an editor shows.
  for (std::uint64_t at = 0; at < header.data_offset; ++at) line += bytes[at] == '\n';

  std::string scratch;
  std::uint64_t at = header.data_offset;
  // `line` advances with each line read but `i` only when a line gave a point, so blank lines
  // shift the line number and not the point number. Whatever follows the last declared point is
  // not looked at.
  for (std::uint64_t i = 0; i < header.points; ++line) {
    if (at >= size) return fail(why, shortBy(header, i));
    const char* begin = bytes + at;
    const void* newline = std::memchr(begin, '\n', size - at);
    const char* end = newline ? static_cast<const char*>(newline) : bytes + size;
    at = newline ? static_cast<std::uint64_t>(end - bytes) + 1 : size;

    double v[6] = {0, 0, 0, 0, 0, 0};
    std::uint64_t values = 0;
    for (const char* p = begin; p < end;) {
      while (p < end && isBlank(*p)) ++p;
      if (p == end) break;
      const char* word = p;
      while (p < end && !isBlank(*p)) ++p;
      // Only words at a wanted position are parsed; the others are just counted, so a field nobody
      // takes may hold any text.
      for (int s = 0; s < slots; ++s) {
        if (wanted_at[s] < 0 || position[s] != values) continue;
        if (!parseValue(word, p, scratch, v[s])) {
          return fail(why, "line " + std::to_string(line) + " (point " + std::to_string(i + 1) + "): " +
                               kSlotNames[s] + " value '" + scratch.substr(0, 20) + "' is not a number");
        }
      }
      ++values;
    }
    if (values == 0) continue;
    if (values != header.values_per_point) {
      return fail(why, "line " + std::to_string(line) + " (point " + std::to_string(i + 1) + ") holds " +
                           std::to_string(values) + " values, the fields need " +
                           std::to_string(header.values_per_point));
    }
    if (!filler.add(i, v, why)) return false;
    ++i;
  }
  return true;
}

template <typename PointT>
bool readCloudUnguarded(const char* bytes, std::size_t size, pcl::PointCloud<PointT>& cloud, int slots,
                        std::string* why, std::uint64_t* point_count, double* centre, bool centre_given) {
  // Also resets the message header, which clear() leaves alone, so a reused cloud carries nothing
  // over from its last file.
  cloud.clear();
  cloud.header = pcl::PCLHeader();
  PcdHeader header;
  if (!parsePcdHeader(bytes, size, header, why)) return false;
  int index[6] = {-1, -1, -1, -1, -1, -1};
  if (!findSlots(header, slots, index, why)) return false;
  // Set once the header is accepted, so the caller gets it even if the data is then refused. It
  // counts declared points, including those left out as invalid.
  if (point_count) *point_count = header.points;

  CloudFiller<PointT> filler(cloud, header, slots, centre != nullptr);
  bool read = true;
  // With no points declared the data section is not read at all, and the result is an empty cloud
  // rather than a refusal.
  if (header.points > 0) {
    switch (header.data) {
      case PcdData::ascii: read = readAscii(bytes, size, header, index, slots, filler, why); break;
      case PcdData::binary: read = readBinary(bytes, size, header, index, slots, filler, why); break;
      case PcdData::binary_compressed: read = readCompressed(bytes, size, header, index, slots, filler, why); break;
    }
  }
  if (!read) {
    // The reader may have added points before it failed; a refused file must not leave half a
    // cloud behind.
    cloud.clear();
    return false;
  }
  // Works on a local copy so that the caller's `centre` is written only after the data has been
  // read. Without centring the shift stays 0.
  double shift[3] = {0, 0, 0};
  if (centre && centre_given) std::copy(centre, centre + 3, shift);
  filler.centreKept(shift, centre_given);
  if (centre) std::copy(shift, shift + 3, centre);
  filler.finish(header);
  // The sensor moves with the points, or it would look at them from the wrong place. Its rotation
  // is unaffected, and Eigen's constructor takes w first, as the VIEWPOINT line does.
  const double* vp = header.viewpoint;
  cloud.sensor_origin_ = Eigen::Vector4f(static_cast<float>(vp[0] - shift[0]), static_cast<float>(vp[1] - shift[1]),
                                         static_cast<float>(vp[2] - shift[2]), 0.0f);
  cloud.sensor_orientation_ = Eigen::Quaternionf(static_cast<float>(vp[3]), static_cast<float>(vp[4]),
                                                 static_cast<float>(vp[5]), static_cast<float>(vp[6]));
  return true;
}

// Nothing escapes as an exception: a cloud too large for the memory is refused.
template <typename PointT>
bool readCloud(const char* bytes, std::size_t size, pcl::PointCloud<PointT>& cloud, int slots, std::string* why,
               std::uint64_t* point_count, double* centre = nullptr, bool centre_given = false) {
  // std::bad_alloc has to be caught before its base class std::exception to get its own reason. Of
  // any other exception only the first line is kept, as reasons are one line long.
  try {
    return readCloudUnguarded(bytes, size, cloud, slots, why, point_count, centre, centre_given);
  } catch (const std::bad_alloc&) {
    cloud.clear();
    return fail(why, "not enough memory for the cloud");
  } catch (const std::exception& e) {
    cloud.clear();
    const std::string what = e.what();
    return fail(why, what.substr(0, what.find('\n')));
  }
}

}  // namespace

// `slots` must be 3 or 6. With 6 the viewpoint values are still checked, although this point type
// does not store them.
bool readPcdCloud(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointXYZ>& cloud, int slots,
                  std::string* why, std::uint64_t* point_count, double* centre, bool centre_given) {
  return readCloud(bytes, size, cloud, slots, why, point_count, centre, centre_given);
}

bool readPcdCloud(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointWithViewpoint>& cloud, int slots,
                  std::string* why, std::uint64_t* point_count, double* centre, bool centre_given) {
  return readCloud(bytes, size, cloud, slots, why, point_count, centre, centre_given);
}
