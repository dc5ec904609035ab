// Any bytes as a prepared-objects file: the reader must refuse them with a
// one-line reason, or give objects the recognition can use that are written
// back byte for byte, and that bound a run's time and memory (counts and
// lengths within kPreparedLimits). The bytes are tried as they come, then made
// into an intact file of this version (magic, version, length and checksum
// set), so that a mutated field reaches the field checks instead of stopping
// at the checksum.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "promise.h"
#include "robust/objects/prepared_file.h"

namespace {

bool finiteCloud(const pcl::PointCloud<pcl::PointNormal>::ConstPtr& cloud) {
  if (!cloud) return false;
  for (const pcl::PointNormal& p : cloud->points)
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.normal_x) &&
          std::isfinite(p.normal_y) && std::isfinite(p.normal_z) && std::isfinite(p.curvature)))
      return false;
  return true;
}

bool share(double v) { return v >= 0 && v <= 1; }

// What bounds a run's time and memory: the loop counts within the limits, no
// threshold that no value passes or every value does by being NaN, and the
// grids' lengths near the voxel.
void boundsTheRun(const viewmatch::AutoRadii& r) {
  const viewmatch::PreparedLimits& most = viewmatch::kPreparedLimits;
  require(r.matches_per_keypoint >= 1 && r.matches_per_keypoint <= most.matches_per_keypoint &&
              r.ransac_iterations >= 1 && r.ransac_iterations <= most.ransac_iterations && r.max_hypotheses >= 1 &&
              r.max_hypotheses <= most.max_hypotheses && r.icp_iterations >= 1 &&
              r.icp_iterations <= most.icp_iterations && r.min_match_inliers >= 3,
          "loop counts within the limits");
  require(share(r.min_visible_fit) && share(r.min_evidence) && share(r.min_view_fit) && share(r.min_view_share) &&
              share(r.max_beneath_support) && share(r.support_min_share) && share(r.support_max_beneath) &&
              share(r.min_constraint) && r.pair_normal_tolerance >= 0 && r.pair_normal_tolerance <= 2 &&
              r.same_rotation_deg >= 0 && r.same_rotation_deg <= 180,
          "thresholds within their range");
  require(std::isfinite(r.leaf) && r.leaf > 0, "a finite leaf above 0");
  for (const double length : {r.normal_radius, r.descriptor_radius, r.scene_keypoint_spacing, r.pair_tolerance,
                              r.inlier_distance, r.icp_start_distance, r.icp_final_distance, r.fit_distance,
                              r.free_space_margin, r.same_translation})
    require(length >= r.leaf / most.length_to_leaf && length <= r.leaf * most.length_to_leaf,
            "lengths within the ratio of the leaf");
  for (const double length : {r.resolution, r.diameter, r.min_sample_spread, r.conflict_distance})
    require(std::isfinite(length) && length >= 0, "finite lengths");
}

void keepsPromises(const viewmatch::PreparedObject& object) {
  const std::size_t n = object.views.size();
  require(object.view_names.size() == n && object.view_points.size() == n && object.fine_views.size() == n,
          "one name, point count and fine view per view");
  require(!object.name.empty(), "a named object");
  boundsTheRun(object.radii);
  require(share(object.surface.shared_share), "a share of 0 to 1");
  for (std::size_t v = 0; v < n; ++v) {
    const viewmatch::PreparedView& view = object.views[v];
    require(finiteCloud(view.cloud) && finiteCloud(object.fine_views[v]), "finite clouds");
    require(object.view_points[v] >= view.cloud->size(), "a view has the points it was reduced from");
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
  for (std::size_t i = 0; i < objects.size(); ++i) {
    keepsPromises(objects[i]);
    for (std::size_t j = 0; j < i; ++j) require(objects[i].name != objects[j].name, "names tell objects apart");
  }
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
