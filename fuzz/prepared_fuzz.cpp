// Any bytes as a prepared-objects file: the reader must refuse them with a
// one-line reason, or give objects the recognition can use that are written
// back byte for byte. The bytes are tried as they come, then made into an
// intact file of this version (magic, version, length and checksum set), so
// that the checks behind the integrity ones see them too.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "promise.h"
#include "robust/prepared_file.h"

namespace {

bool finiteCloud(const pcl::PointCloud<pcl::PointNormal>::ConstPtr& cloud) {
  if (!cloud) return false;
  for (const pcl::PointNormal& p : cloud->points)
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.normal_x) &&
          std::isfinite(p.normal_y) && std::isfinite(p.normal_z) && std::isfinite(p.curvature)))
      return false;
  return true;
}

void keepsPromises(const viewmatch::PreparedObject& object) {
  const std::size_t n = object.views.size();
  require(object.view_names.size() == n && object.view_points.size() == n && object.fine_views.size() == n,
          "one name, point count and fine view per view");
  require(std::isfinite(object.radii.leaf) && object.radii.leaf >= 0, "a finite leaf");
  for (std::size_t v = 0; v < n; ++v) {
    const viewmatch::PreparedView& view = object.views[v];
    require(finiteCloud(view.cloud) && finiteCloud(object.fine_views[v]), "finite clouds");
    require(view.descriptors && view.descriptors->size() == view.keypoints.size(), "one descriptor per keypoint");
    for (const int k : view.keypoints)
      require(k >= 0 && static_cast<std::size_t>(k) < view.cloud->size(), "keypoints inside their cloud");
  }
  require(!object.surface.shared_frame || finiteCloud(object.surface.cloud), "a shared frame has its surface");
}

void check(const std::string& bytes) {
  std::vector<viewmatch::PreparedObject> objects;
  try {
    objects = viewmatch::parsePreparedObjects(bytes);
  } catch (const std::runtime_error& e) {
    const std::string why = e.what();
    require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
    return;
  }
  for (const viewmatch::PreparedObject& object : objects) keepsPromises(object);
  require(viewmatch::serializePreparedObjects(objects) == bytes, "what is accepted is written back byte for byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  static const std::string header = viewmatch::serializePreparedObjects({}).substr(0, 12);  // magic and version
  if (size >= viewmatch::kPreparedHeaderBytes + 8) {
    std::string sealed = header + bytes.substr(header.size());
    viewmatch::resealPreparedObjects(sealed);
    check(sealed);
  }
  return 0;
}
