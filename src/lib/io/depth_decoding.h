#pragma once
// The pixels of a depth image file, decoded without trusting the file: every
// length and offset is checked against the bytes there are, every PNG chunk's
// CRC is checked, and no allocation is made for more than kMaxDepthPixels.
// Not part of the library's interface (viewmatch/io/depth_image.h is).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <viewmatch/types.h>

#include <viewmatch/io/depth_image.h>

namespace depth_reading {

struct DepthPixels {
  std::size_t width = 0, height = 0;
  bool floats = false;                 // values in `reals` (TIFF), else in `integers` (PNG)
  std::vector<std::uint16_t> integers;
  std::vector<float> reals;
};

// A PNG: greyscale, 16-bit or 8-bit, not interlaced.
bool decodePng(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why);
// A TIFF: one 32-bit float channel in uncompressed strips, either byte order.
bool decodeTiff(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why);
// Either, told apart by the first bytes.
bool decodeDepthImage(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why);
// A file's pixels: a regular file of a size no depth image exceeds, decoded.
bool readDepthFile(const std::string& path, DepthPixels& out, std::string* why);

}  // namespace depth_reading

// loadDepthImage with the cloud moved so that the centre of its finite points'
// bounds is the origin, as loadPcdFileCentred moves a PCD scene: the move is
// made in double precision and `centre` gets it; the sensor origin (the
// camera) moves with the points, to -centre.
bool loadDepthImageCentred(const std::string& path, const viewmatch::CameraIntrinsics& intrinsics,
                           double depth_scale, viewmatch::Cloud& cloud, double centre[3], std::string* why);
