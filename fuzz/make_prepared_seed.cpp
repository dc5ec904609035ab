// Writes the prepared-objects fuzzer's seeds into a folder: one small object
// with every part of the format present (two views with keypoints and
// descriptors, fine views, a shared surface), well under libFuzzer's input
// length; and the same with every bounded field at the edge of what a reader
// accepts, so that a mutation of one byte steps over it. Made by the build
// rather than committed, so that they follow the format.
#include <cstdio>
#include <exception>
#include <string>

#include "robust/objects/prepared_file.h"

namespace {

pcl::PointCloud<pcl::PointNormal>::Ptr cloud(int points, float offset) {
  pcl::PointCloud<pcl::PointNormal>::Ptr out(new pcl::PointCloud<pcl::PointNormal>);
  for (int i = 0; i < points; ++i) {
    pcl::PointNormal p;
    p.x = offset + 0.01f * static_cast<float>(i);
    p.y = 0.02f * static_cast<float>(i % 3);
    p.z = 0.5f;
    p.normal_x = 0, p.normal_y = 0, p.normal_z = 1;
    p.curvature = 0.001f * static_cast<float>(i);
    out->push_back(p);
  }
  return out;
}

viewmatch::PreparedObject seedObject() {
  viewmatch::PreparedObject object;
  object.name = "seed";
  object.radii = viewmatch::deriveAutoRadii(0.002, 0.08);
  object.origin = Eigen::Vector3d(0.1, 0.2, 0.3);
  object.view_spacing = 0.002;
  for (int v = 0; v < 2; ++v) {
    viewmatch::PreparedView view;
    view.viewpoint = Eigen::Vector3f(0.0f, 0.1f * static_cast<float>(v), 1.0f);
    view.resolution = 0.002;
    view.diameter = 0.08;
    view.centre = Eigen::Vector3f(0.02f, 0.0f, 0.5f);
    view.cloud = cloud(5, 0.001f * static_cast<float>(v));
    view.keypoints = {1, 3};
    view.descriptors.reset(new viewmatch::DescriptorCloud);
    view.descriptors->resize(2);
    for (std::size_t k = 0; k < 2; ++k)
      for (int bin = 0; bin < 33; ++bin) (*view.descriptors)[k].histogram[bin] = static_cast<float>((bin + k) % 7);
    object.views.push_back(view);
    object.view_names.push_back(v == 0 ? "0.pcd" : "1.pcd");
    object.view_points.push_back(120);
    object.fine_views.push_back(cloud(4, 0.0005f));
  }
  object.surface.shared_frame = true;
  object.surface.shared_share = 0.9;
  object.surface.cloud = cloud(6, 0.0f);
  object.surface.centre = Eigen::Vector3f(0.025f, 0.0f, 0.5f);
  return object;
}

viewmatch::PreparedObject atTheLimits() {
  viewmatch::PreparedObject object = seedObject();
  viewmatch::AutoRadii& r = object.radii;
  const viewmatch::PreparedLimits& most = viewmatch::kPreparedLimits;
  r.matches_per_keypoint = most.matches_per_keypoint;
  r.ransac_iterations = most.ransac_iterations;
  r.max_hypotheses = most.max_hypotheses;
  r.icp_iterations = most.icp_iterations;
  r.min_match_inliers = 3;
  r.descriptor_radius = r.leaf * most.length_to_leaf;
  r.fit_distance = r.leaf / most.length_to_leaf;
  r.min_visible_fit = 1;
  r.min_evidence = 0;
  r.pair_normal_tolerance = 2;
  r.same_rotation_deg = 180;
  object.surface.shared_share = 1;
  object.view_points = {5, 5};  // as many as the reduced clouds
  return object;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_prepared_seed FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  try {
    viewmatch::writePreparedObjects(folder + "/two-views.vmprep", {seedObject()});
    viewmatch::writePreparedObjects(folder + "/at-the-limits.vmprep", {atTheLimits()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_prepared_seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
