#pragma once
// Depth images written by the tests themselves: a small PNG and TIFF encoder,
// and a z-buffer that renders a cloud through pinhole intrinsics.

#include <cstdint>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// A PNG chunk: length, type, data and CRC.
std::string pngChunk(const std::string& type, const std::string& data);

// An IHDR chunk's 13 bytes.
std::string pngHeader(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, int interlace = 0);

// Greyscale samples (16-bit, or 8-bit when `bit_depth` is 8) as PNG rows, each
// row filtered with `filter` (0 to 4) and led by its filter byte.
std::string pngRows(const std::vector<std::uint16_t>& values, std::size_t width, std::size_t height, int bit_depth,
                    int filter);

// A whole PNG: signature, IHDR, the rows compressed into IDAT chunks of at
// most `idat_size` bytes each, IEND.
std::string pngFile(const std::string& header, const std::string& rows, std::size_t idat_size = 1 << 20);

// A greyscale PNG of `values` (row-major).
std::string depthPng(const std::vector<std::uint16_t>& values, std::size_t width, std::size_t height,
                     int bit_depth = 16, int filter = 0);

// A TIFF of one 32-bit float channel in uncompressed strips of `rows_per_strip`
// rows, little- or big-endian. `extra_tags` entries (tag, SHORT value) are
// added to (or replace) the directory, to make other kinds of TIFF.
struct TiffTag {
  std::uint16_t tag;
  std::uint32_t value;
};
std::string floatTiff(const std::vector<float>& values, std::size_t width, std::size_t height, bool little_endian,
                      std::size_t rows_per_strip, const std::vector<TiffTag>& extra_tags = {});

// The cloud seen through the camera into a width x height image: each point
// goes to its nearest pixel, the nearest point wins, the depth is z / scale
// rounded; pixels no point reaches are 0.
std::vector<std::uint16_t> renderDepth(const pcl::PointCloud<pcl::PointXYZ>& cloud, std::size_t width,
                                       std::size_t height, double fx, double fy, double cx, double cy, double scale);
