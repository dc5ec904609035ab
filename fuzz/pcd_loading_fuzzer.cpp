// Any bytes as a PCD file: loading must refuse them with a one-line reason or
// give a cloud that keeps the loader's promises, whose resolution is a finite
// number.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "classic/resolution.h"
#include "io/pcd_loading.h"
#include "promise.h"

namespace {


bool usable(float v) { return std::isfinite(v) && std::abs(v) <= 1e18f; }

template <typename PointT>
void checkCloud(const pcl::PointCloud<PointT>& cloud) {
  require(static_cast<std::size_t>(cloud.width) * cloud.height == cloud.size(), "width x height is the size");
  bool all_finite = true;
  for (const auto& p : cloud) {
    const bool finite = usable(p.x) && usable(p.y) && usable(p.z);
    all_finite = all_finite && finite;
    if (!finite) require(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z), "invalid points are NaN");
  }
  if (cloud.height <= 1) require(all_finite, "an unorganized cloud holds finite points only");
  require(cloud.is_dense == all_finite, "is_dense says whether all points are finite");
}

template <typename PointT>
void refusedInOneLine(bool loaded, const std::string& why, const pcl::PointCloud<PointT>& cloud) {
  if (loaded) return;
  require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
  require(cloud.empty(), "a refusal leaves the cloud empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  std::string why;
  const bool loaded = loadPcdBytes(bytes, size, *cloud, &why);
  refusedInOneLine(loaded, why, *cloud);
  if (loaded) {
    checkCloud(*cloud);
    const double resolution = computeCloudResolution(cloud);
    require(std::isfinite(resolution) && resolution >= 0, "the resolution is a finite number");
  }

  pcl::PointCloud<pcl::PointWithViewpoint> view;
  std::string view_why;
  const bool view_loaded = loadPcdBytes(bytes, size, view, &view_why);
  refusedInOneLine(view_loaded, view_why, view);
  if (view_loaded) {
    checkCloud(view);
    for (const auto& p : view) {
      if (std::isfinite(p.x)) require(usable(p.vp_x) && usable(p.vp_y) && usable(p.vp_z), "viewpoints are finite");
    }
  }
  return 0;
}
