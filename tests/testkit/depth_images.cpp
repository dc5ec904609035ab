/*
 * Builds PNG and TIFF files byte by byte in memory, and renders point clouds into depth images.
 * For PNG, samples become filtered rows, the rows are compressed and split into chunks, and each
 * chunk gets its length and checksum; depthPng runs that whole path, while the separate steps let
 * a caller alter one of them. For TIFF, every offset is computed from the sizes of the parts
 * before it, so the order in which the parts are appended must match that arithmetic.
 */
#include "testkit/depth_images.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Paeth's predictor picks whichever of left (a), above (b) and upper left (c) is closest to a + b
// - c. Ties must resolve in the order a, b, c, because a decoder repeats the same choice. With a =
// 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  // The checksum covers type and data but not the length field, and the length written below
  // counts the data alone.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return bigEndian32(static_cast<std::uint32_t>(data.size())) + body + bigEndian32(static_cast<std::uint32_t>(crc));
}

std::string pngHeader(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, int interlace) {
  // The two zero bytes are the compression and filter methods, for which PNG defines only the
  // value 0.
  return bigEndian32(width) + bigEndian32(height) + static_cast<char>(bit_depth) + static_cast<char>(colour_type) +
         std::string(2, '\0') + static_cast<char>(interlace);
}

std::string pngRows(const std::vector<std::uint16_t>& values, std::size_t width, std::size_t height, int bit_depth,
                    int filter) {
  // Filters work on bytes, so "left" means `pixel` bytes back: two for 16-bit samples, which
  // compares high byte with high byte and low with low.
  const std::size_t pixel = bit_depth == 16 ? 2 : 1, row_bytes = width * pixel;
  std::vector<unsigned char> raw(row_bytes * height);
  for (std::size_t i = 0; i < width * height; ++i) {
    if (pixel == 2) {
      // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
      raw[2 * i] = static_cast<unsigned char>(values[i] >> 8);
      raw[2 * i + 1] = static_cast<unsigned char>(values[i] & 0xff);
    } else {
      raw[i] = static_cast<unsigned char>(values[i]);
    }
  }
  std::string rows;
  for (std::size_t r = 0; r < height; ++r) {
    rows += static_cast<char>(filter);
    const unsigned char* row = raw.data() + r * row_bytes;
    // Neighbours outside the image count as 0, which covers the first row and the first pixel of
    // each row.
    const unsigned char* above = r > 0 ? row - row_bytes : nullptr;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= pixel ? row[i - pixel] : 0, b = above ? above[i] : 0;
      const int c = above && i >= pixel ? above[i - pixel] : 0;
      const int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : 0;
      // Prediction reads the unfiltered bytes in `raw`, and the difference wraps modulo 256: a
      // byte of 3 predicted as 5 is stored as 254, and the decoder's addition wraps back to 3.
      rows += static_cast<char>(static_cast<unsigned char>(row[i] - predicted));
    }
  }
  return rows;
}

std::string pngFile(const std::string& header, const std::string& rows, std::size_t idat_size) {
  // compressBound gives the worst case; compress then overwrites `size` with the length actually
  // used, and the resize trims the rest.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size())) != Z_OK)
    throw std::runtime_error("zlib's compress failed");
  packed.resize(size);
  std::string file = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header);
  // The IDAT chunks together form one zlib stream, so the cuts may fall anywhere: 2500 packed
  // bytes with an idat_size of 1000 give chunks of 1000, 1000 and 500. idat_size must be above 0
  // for the loop to advance.
  for (std::size_t at = 0; at < packed.size(); at += idat_size) file += pngChunk("IDAT", packed.substr(at, idat_size));
  return file + pngChunk("IEND", "");
}

std::string depthPng(const std::vector<std::uint16_t>& values, std::size_t width, std::size_t height, int bit_depth,
                     int filter) {
  return pngFile(pngHeader(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), bit_depth, 0),
                 pngRows(values, width, height, bit_depth, filter));
}

std::string floatTiff(const std::vector<float>& values, std::size_t width, std::size_t height, bool little_endian,
                      std::size_t rows_per_strip, const std::vector<TiffTag>& extra_tags) {
  const auto put16 = [little_endian](std::string& to, std::uint32_t v) {
    const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    to += little_endian ? std::string{b[0], b[1]} : std::string{b[1], b[0]};
  };
  const auto put32 = [little_endian](std::string& to, std::uint32_t v) {
    const std::string big = bigEndian32(v);
    to += little_endian ? std::string(big.rbegin(), big.rend()) : big;
  };
  // Pixels first, right after the 8-byte header; the directory after them.
  std::string pixels;
  std::vector<std::uint32_t> offsets, counts;
  // The last strip may be shorter. A 4 x 5 image with 2 rows per strip gives strips of 32, 32 and
  // 16 bytes at offsets 8, 40 and 72, which puts the directory at 88. rows_per_strip must be above
  // 0.
  for (std::size_t first = 0; first < height; first += rows_per_strip) {
    offsets.push_back(static_cast<std::uint32_t>(8 + pixels.size()));
    const std::size_t rows = std::min(rows_per_strip, height - first);
    for (std::size_t i = first * width; i < (first + rows) * width; ++i) {
      std::uint32_t word;
      // Copying the bits into an integer lets put32 order the float's bytes without depending on
      // the host's byte order.
      std::memcpy(&word, &values[i], 4);
      put32(pixels, word);
    }
    counts.push_back(static_cast<std::uint32_t>(rows * width * 4));
  }
  std::map<std::uint16_t, std::uint32_t> shorts = {{256, static_cast<std::uint32_t>(width)},
                                                   {257, static_cast<std::uint32_t>(height)},
                                                   {258, 32},
                                                   {259, 1},
                                                   {262, 1},
                                                   {277, 1},
                                                   {278, static_cast<std::uint32_t>(rows_per_strip)},
                                                   {339, 3}};
  for (const TiffTag& t : extra_tags) shorts[t.tag] = t.value;
  // The two extra entries are the strip offsets (273) and strip byte counts (279) added below, so
  // extra_tags must not use those tags.
  const std::size_t entries = shorts.size() + 2;
  const std::uint32_t directory = static_cast<std::uint32_t>(8 + pixels.size());
  // The strip arrays follow the directory (and its next-directory link).
  const std::uint32_t arrays = static_cast<std::uint32_t>(directory + 2 + 12 * entries + 4);
  std::string file = little_endian ? "II" : "MM";
  put16(file, 42);
  put32(file, directory);
  file += pixels;
  put16(file, static_cast<std::uint32_t>(entries));
  // TIFF wants directory entries in ascending tag order; the map keyed by tag gives that wherever
  // an extra tag falls.
  std::map<std::uint16_t, std::string> ordered;
  for (const auto& s : shorts) {
    std::string entry;
    put16(entry, s.first);
    // A LONG fills the entry's four-byte value field, so the value needs no padding in either byte
    // order.
    put16(entry, 4);  // LONG
    put32(entry, 1);
    put32(entry, s.second);
    ordered[s.first] = entry;
  }
  for (const std::uint16_t tag : {std::uint16_t(273), std::uint16_t(279)}) {
    const std::vector<std::uint32_t>& list = tag == 273 ? offsets : counts;
    std::string entry;
    put16(entry, tag);
    put16(entry, 4);
    put32(entry, static_cast<std::uint32_t>(list.size()));
    // A single LONG fits in the entry itself, so only two or more strips need arrays behind the
    // directory, offsets first and counts after. In the 4 x 5 example the 10 entries put the
    // offsets at 88 + 2 + 120 + 4 = 214 and the counts at 226.
    if (list.size() == 1) put32(entry, list[0]);
    else put32(entry, arrays + (tag == 273 ? 0u : static_cast<std::uint32_t>(4 * offsets.size())));
    ordered[tag] = entry;
  }
  for (const auto& e : ordered) file += e.second;
  put32(file, 0);
  if (offsets.size() > 1) {
    for (const std::uint32_t v : offsets) put32(file, v);
    for (const std::uint32_t v : counts) put32(file, v);
  }
  return file;
}

std::vector<std::uint16_t> renderDepth(const pcl::PointCloud<pcl::PointXYZ>& cloud, std::size_t width,
                                       std::size_t height, double fx, double fy, double cx, double cy, double scale) {
  std::vector<std::uint16_t> image(width * height, 0);
  for (const pcl::PointXYZ& p : cloud) {
    // Written as a negation so that a NaN depth is skipped too.
    if (!(p.z > 0)) continue;
    const long u = std::lround(fx * p.x / p.z + cx), v = std::lround(fy * p.y / p.z + cy);
    if (u < 0 || v < 0 || u >= static_cast<long>(width) || v >= static_cast<long>(height)) continue;
    const double value = std::round(p.z / scale);
    // 0 is kept for pixels without a point, so a depth that rounds to 0 is dropped, as is one too
    // large for 16 bits. With a scale of 0.001, z = 1 is stored as 1000.
    if (value < 1 || value > 65535) continue;
    std::uint16_t& pixel = image[static_cast<std::size_t>(v) * width + static_cast<std::size_t>(u)];
    if (pixel == 0 || value < pixel) pixel = static_cast<std::uint16_t>(value);
  }
  return image;
}
