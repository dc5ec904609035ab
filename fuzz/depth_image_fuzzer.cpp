// Any bytes as a depth image: decoding must refuse them with a one-line reason
// or give as many values as the image has pixels, and back-projection of what
// it accepts must give an organised cloud whose invalid points are NaN.
#include <cmath>
#include <cstdint>
#include <string>

#include "io/depth_decoding.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depth_reading::DepthPixels pixels;
  std::string why;
  const bool decoded = depth_reading::decodeDepthImage(data, size, pixels, &why);
  if (!decoded) {
    require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
    return 0;
  }
  const std::size_t count = pixels.width * pixels.height;
  require(count > 0 && count <= viewmatch::kMaxDepthPixels, "an accepted image has pixels, within the bound");
  require((pixels.floats ? pixels.reals.size() : pixels.integers.size()) == count, "one value per pixel");
  const viewmatch::CameraIntrinsics k{500.0, 500.0, 0.5 * static_cast<double>(pixels.width),
                                      0.5 * static_cast<double>(pixels.height)};
  viewmatch::Cloud cloud;
  const bool projected =
      pixels.floats ? viewmatch::depthToPoints(pixels.reals.data(), pixels.width, pixels.height, k, 0.001, cloud, &why)
                    : viewmatch::depthToPoints(pixels.integers.data(), pixels.width, pixels.height, k, 0.001, cloud, &why);
  if (!projected) {
    require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
    return 0;
  }
  require(cloud.width == pixels.width && cloud.height == pixels.height && cloud.size() == count, "organised");
  for (const auto& p : cloud) {
    const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    if (!finite) require(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z), "invalid points are NaN");
    else require(p.z > 0, "a measured point lies in front of the camera");
  }
  return 0;
}
