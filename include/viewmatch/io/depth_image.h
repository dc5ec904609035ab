#pragma once
// Scenes from depth cameras: a depth image back-projected through the
// camera's pinhole intrinsics into an organised cloud.
//
// The cloud keeps the image's grid (width x height, point u + v * width is
// pixel (u, v)), so that stages may use neighbouring pixels; a pixel without a
// measurement is a point with x, y and z NaN, and is_dense is then false. The
// camera is at the origin looking along +z (sensor_origin_ 0):
//   z = value * depth_scale,  x = (u - cx) z / fx,  y = (v - cy) z / fy.
// The depth scale turns the image's unit into the cloud's: the default 0.001
// reads the usual millimetre PNGs in metres. It applies to float images too:
// a float TIFF already in metres needs a scale of 1.
//
// Images read: PNG, 16-bit (or 8-bit) greyscale, not interlaced; TIFF, one
// 32-bit float channel in uncompressed strips, either byte order. A value of 0
// (and for floats, one that is not finite or is below 0) is no measurement.
// Anything else is refused, and so are images over kMaxDepthPixels and
// intrinsics that cannot be a camera's. On failure `why` (may be null) says
// what is wrong in one line, without the file's name, and the cloud is empty.

#include <cstddef>
#include <cstdint>
#include <string>

#include <viewmatch/types.h>

namespace viewmatch {

// Pinhole intrinsics in pixels: focal lengths and principal point.
struct CameraIntrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
};

constexpr double kDefaultDepthScale = 0.001;
// 8192 x 4096: beyond any depth camera; bounds the memory a damaged or hostile
// header can ask for (a cloud of this many points takes about 512 MiB).
constexpr std::size_t kMaxDepthPixels = std::size_t(1) << 25;

// Checks the intrinsics and the scale for an image of width x height:
// finite, fx and fy and the scale above 0, the principal point no more than
// one image size beyond the image's edges.
bool checkIntrinsics(const CameraIntrinsics& intrinsics, double depth_scale, std::size_t width, std::size_t height,
                     std::string* why);

// Back-projects a row-major image held in memory (row v starts at v * width).
bool depthToPoints(const std::uint16_t* depth, std::size_t width, std::size_t height,
                   const CameraIntrinsics& intrinsics, double depth_scale, Cloud& out, std::string* why);
bool depthToPoints(const float* depth, std::size_t width, std::size_t height, const CameraIntrinsics& intrinsics,
                   double depth_scale, Cloud& out, std::string* why);

// Reads a PNG or TIFF depth image (told apart by its first bytes, not its
// name) and back-projects it.
bool loadDepthImage(const std::string& path, const CameraIntrinsics& intrinsics, double depth_scale, Cloud& out,
                    std::string* why);

// Whether a file name is taken for a depth image where a scene is named:
// it ends in .png, .tif or .tiff, in any letter case.
bool isDepthImageName(const std::string& path);

}  // namespace viewmatch
