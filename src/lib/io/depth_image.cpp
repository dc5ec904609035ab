// Depth images back-projected into organised clouds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

#include <viewmatch/io/depth_image.h>

#include "io/depth_decoding.h"

namespace {

// Stores the reason if the caller asked for one and returns false, so that an error path can be a
// single return statement.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Beyond this the nearest-neighbour search breaks down (as the PCD reader says).
constexpr double kMaxCoordinate = 1e18;
// A PNG or TIFF of kMaxDepthPixels stored with no compression at all, and room
// for what else a file may carry: no depth image we read is larger.
constexpr std::uint64_t kMaxFileBytes = 5ull * viewmatch::kMaxDepthPixels + (64u << 20);

// Formats through a stream, not std::to_string, whose six fixed decimals would show a small scale
// such as 1e-7 as 0.000000; here it prints as 1e-07.
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Reads a whole regular file into `content`. The size is checked before the buffer is allocated,
// and later failures are gathered in `refusal` so that every path after the open reaches the one
// close.
bool readBoundedFile(const std::string& path, std::vector<unsigned char>& content, std::string* why) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(why, std::string("cannot open the file: ") + std::strerror(errno));
  struct stat info {};
  // The open descriptor is examined, not the path, so the type and size belong to the very file
  // that is read below.
  const bool ok = ::fstat(fd, &info) == 0;
  std::string refusal;
  if (ok && S_ISDIR(info.st_mode)) refusal = "a directory, not a depth image";
  else if (!ok || !S_ISREG(info.st_mode)) refusal = "not a regular file";
  else if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    refusal = "the file is " + std::to_string(info.st_size) + " bytes, larger than any depth image of at most " +
              std::to_string(viewmatch::kMaxDepthPixels) + " pixels";
  if (refusal.empty()) {
    try {
      content.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
      refusal = "the file does not fit in memory";
    }
  }
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so it is repeated from `done`. An interrupted
  // call is retried, and 0 means the end of the file. A file that grows meanwhile is still read
  // only up to the size first seen.
  while (refusal.empty() && done < content.size()) {
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refusal = std::string("cannot read the file: ") + std::strerror(errno);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!refusal.empty()) return fail(why, refusal);
  // Drops the unread tail if the file became shorter after its size was taken; otherwise the
  // decoder would see zero bytes the file never held.
  content.resize(done);
  return true;
}

// Depth in the cloud's unit, or NaN where the pixel holds no measurement.
double depthOf(std::uint16_t value, double scale) { return value == 0 ? std::nan("") : value * scale; }
// Zero, negative, infinite and NaN values all count as no measurement. The product is a double, as
// for integers: a stored 1500 with a scale of 0.001 gives 1.5.
double depthOf(float value, double scale) {
  return std::isfinite(value) && value > 0 ? value * scale : std::nan("");
}

// The back-projection, in double; with `centre`, moved so that the finite
// points' bounds are centred on the origin before the values become floats.
template <typename Value>
bool backProject(const Value* depth, std::size_t width, std::size_t height, const viewmatch::CameraIntrinsics& k,
                 double scale, viewmatch::Cloud& out, double* centre, std::string* why) {
  // Cleared before any check, so a refused image leaves an empty cloud and not the points of an
  // earlier call.
  out.clear();
  if (depth == nullptr && width * height > 0) return fail(why, "no depth values given");
  if (width == 0 || height == 0) return fail(why, "the image holds no pixel");
  // Each side is tested alone first, since the product of two huge sides could wrap round to a
  // small number.
  if (width > viewmatch::kMaxDepthPixels || height > viewmatch::kMaxDepthPixels ||
      width * height > viewmatch::kMaxDepthPixels)
    return fail(why, "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, over the " +
                         std::to_string(viewmatch::kMaxDepthPixels) + " a depth image may have");
  if (!viewmatch::checkIntrinsics(k, scale, width, height, why)) return false;
  double low[3], high[3];
  // Inverted bounds: the first finite point replaces both, and if there is none, low stays above
  // high, which is tested further down.
  for (int s = 0; s < 3; ++s) low[s] = HUGE_VAL, high[s] = -HUGE_VAL;
  // The points wait here as doubles because the centre is known only once all of them have been
  // visited. Subtracting it after rounding to float would lose digits when the cloud lies far from
  // the origin.
  std::vector<double> xyz;
  try {
    xyz.resize(3 * width * height);
  } catch (const std::bad_alloc&) {
    return fail(why, "the cloud does not fit in memory");
  }
  bool dense = true;
  for (std::size_t v = 0; v < height; ++v)
    for (std::size_t u = 0; u < width; ++u) {
      const std::size_t i = v * width + u;
      double z = depthOf(depth[i], scale);
      // A depth too small for a float (a stray denormal in a float image)
      // would put a point at the camera itself: no sensor measures that.
      if (!(z >= std::numeric_limits<float>::min())) z = std::nan("");
      double* p = &xyz[3 * i];
      // The pinhole model solved for the point: with cx = 320, fx = 500 and z = 2, column 420
      // gives x = (420 - 320) * 2 / 500 = 0.4. A NaN depth makes all three coordinates NaN.
      p[0] = (static_cast<double>(u) - k.cx) * z / k.fx;
      p[1] = (static_cast<double>(v) - k.cy) * z / k.fy;
      p[2] = z;
      // A pixel without depth keeps its NaN point, so that point v * width + u still belongs to
      // pixel (u, v), but it must not touch the bounds.
      if (std::isnan(z)) {
        dense = false;
        continue;
      }
      for (int s = 0; s < 3; ++s) {
        // Written as a negated comparison so that NaN is refused too: an infinite z in the column
        // where u equals cx gives 0 * infinity, which is NaN.
        if (!(std::abs(p[s]) <= kMaxCoordinate))
          return fail(why, "pixel (" + std::to_string(u) + ", " + std::to_string(v) + ") gives " + "xyz"[s] + " = " +
                               number(p[s]) + ": coordinates beyond +/-1e18 break the nearest-neighbour search" +
                               " (is the depth scale right?)");
        low[s] = std::min(low[s], p[s]);
        high[s] = std::max(high[s], p[s]);
      }
    }
  double move[3] = {0, 0, 0};
  if (centre) {
    // Halving before adding keeps the sum from overflowing. Depths from 1 to 3 give a centre of 2,
    // and the farthest point is then stored at z = 1. With no finite point the centre is the
    // origin.
    for (int s = 0; s < 3; ++s) centre[s] = move[s] = low[s] <= high[s] ? 0.5 * low[s] + 0.5 * high[s] : 0.0;
  }
  try {
    out.resize(width * height);
  } catch (const std::bad_alloc&) {
    return fail(why, "the cloud does not fit in memory");
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = pcl::PointXYZ(static_cast<float>(xyz[3 * i] - move[0]), static_cast<float>(xyz[3 * i + 1] - move[1]),
                           static_cast<float>(xyz[3 * i + 2] - move[2]));
  // Set after the resize, which in PCL can lay the points out as a single row; the image's rows
  // and columns have to be restored for the cloud to be organised.
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.is_dense = dense;
  // The camera was at the origin of the unmoved points, so it moves by the same amount: a centre
  // of (0, 0, 2) puts it at (0, 0, -2).
  out.sensor_origin_ = Eigen::Vector4f(static_cast<float>(-move[0]), static_cast<float>(-move[1]),
                                       static_cast<float>(-move[2]), 0.0f);
  out.sensor_orientation_ = Eigen::Quaternionf::Identity();
  return true;
}

// Shared by the plain and the centred loader; a null `centre` means the points stay in the
// camera's frame. The flag set by the decoder picks which of the two pixel buffers is
// back-projected.
bool loadDepth(const std::string& path, const viewmatch::CameraIntrinsics& intrinsics, double scale,
               viewmatch::Cloud& out, double* centre, std::string* why) {
  // backProject clears the cloud as well, but it is not reached when the file cannot be read or
  // decoded.
  out.clear();
  depth_reading::DepthPixels pixels;
  if (!depth_reading::readDepthFile(path, pixels, why)) return false;
  return pixels.floats ? backProject(pixels.reals.data(), pixels.width, pixels.height, intrinsics, scale, out, centre, why)
                       : backProject(pixels.integers.data(), pixels.width, pixels.height, intrinsics, scale, out,
                                     centre, why);
}

}  // namespace

bool depth_reading::readDepthFile(const std::string& path, DepthPixels& out, std::string* why) {
  // Resets size, flag and both buffers, so that a failed read leaves no pixels from an earlier use
  // of `out`.
  out = DepthPixels();
  std::vector<unsigned char> content;
  if (!readBoundedFile(path, content, why)) return false;
  return decodeDepthImage(content.data(), content.size(), out, why);
}

namespace viewmatch {

// Checks the camera against the image size before any pixel is projected. The first failing value
// is the one reported.
bool checkIntrinsics(const CameraIntrinsics& k, double depth_scale, std::size_t width, std::size_t height,
                     std::string* why) {
  const struct {
    const char* name;
    double value;
  } values[] = {{"fx", k.fx}, {"fy", k.fy}, {"cx", k.cx}, {"cy", k.cy}, {"the depth scale", depth_scale}};
  // This has to come first: a NaN cx or cy would pass the range checks below, because every
  // comparison with NaN is false.
  for (const auto& v : values)
    if (!std::isfinite(v.value)) return fail(why, std::string(v.name) + " is " + number(v.value) + ", not a finite number");
  if (!(k.fx > 0)) return fail(why, "fx is " + number(k.fx) + ": a focal length is above 0");
  if (!(k.fy > 0)) return fail(why, "fy is " + number(k.fy) + ": a focal length is above 0");
  if (!(depth_scale > 0)) return fail(why, "the depth scale is " + number(depth_scale) + ": it must be above 0");
  // A principal point a whole image beyond the edges belongs to another
  // camera or another resolution (or swapped values).
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // The limits themselves are accepted: for 640 columns, cx may run from -640 to 1280, which
  // leaves room for cropped images whose principal point lies outside.
  if (k.cx < -w || k.cx > 2 * w)
    return fail(why, "cx is " + number(k.cx) + ", far outside the image's " + std::to_string(width) +
                         " columns (from " + number(-w) + " to " + number(2 * w) + " is taken)");
  if (k.cy < -h || k.cy > 2 * h)
    return fail(why, "cy is " + number(k.cy) + ", far outside the image's " + std::to_string(height) +
                         " rows (from " + number(-h) + " to " + number(2 * h) + " is taken)");
  return true;
}

bool depthToPoints(const std::uint16_t* depth, std::size_t width, std::size_t height,
                   const CameraIntrinsics& intrinsics, double depth_scale, Cloud& out, std::string* why) {
  // With no `centre` to fill, the points are not moved and the sensor origin stays at zero.
  return backProject(depth, width, height, intrinsics, depth_scale, out, nullptr, why);
}

bool depthToPoints(const float* depth, std::size_t width, std::size_t height, const CameraIntrinsics& intrinsics,
                   double depth_scale, Cloud& out, std::string* why) {
  return backProject(depth, width, height, intrinsics, depth_scale, out, nullptr, why);
}

bool loadDepthImage(const std::string& path, const CameraIntrinsics& intrinsics, double depth_scale, Cloud& out,
                    std::string* why) {
  return loadDepth(path, intrinsics, depth_scale, out, nullptr, why);
}

// Judges by the name alone, whatever its case; the file is not opened.
bool isDepthImageName(const std::string& path) {
  // Five characters are enough for the longest ending, .tiff. A shorter name is taken whole, as
  // substr would throw if the start lay past the end.
  std::string lower = path.substr(path.size() > 5 ? path.size() - 5 : 0);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto endsWith = [&lower](const std::string& tail) {
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith(".png") || endsWith(".tif") || endsWith(".tiff");
}

}  // namespace viewmatch

bool loadDepthImageCentred(const std::string& path, const viewmatch::CameraIntrinsics& intrinsics,
                           double depth_scale, viewmatch::Cloud& cloud, double centre[3], std::string* why) {
  // `centre` is written only once every pixel has passed the checks, so its value means nothing
  // after an earlier failure.
  return loadDepth(path, intrinsics, depth_scale, cloud, centre, why);
}
