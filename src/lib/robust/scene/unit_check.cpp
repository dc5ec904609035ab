#include "robust/scene/unit_check.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <viewmatch/classic/stages.h>

namespace viewmatch {

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
  return values[middle];
}

// The diagonal of the finite points' bounding box.
double boundsDiagonal(const Cloud& cloud) {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
  for (const pcl::PointXYZ& p : cloud.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    const Eigen::Vector3d q(p.x, p.y, p.z);
    low = low.cwiseMin(q);
    high = high.cwiseMax(q);
  }
  return (low.array() <= high.array()).all() ? (high - low).norm() : 0.0;
}

bool apart(double a, double b) { return a > 0 && b > 0 && (a > kForeignFactor * b || b > kForeignFactor * a); }

}  // namespace

// Half the largest coordinate of a cloud's finite points, in cells of `leaf`.
double cellsFromOrigin(const Cloud& cloud, double leaf) {
  double largest = 0;
  for (const pcl::PointXYZ& p : cloud.points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
      largest = std::max({largest, std::fabs(double{p.x}), std::fabs(double{p.y}), std::fabs(double{p.z})});
  return largest / leaf;
}

std::string shortNumber(double v) {
  std::ostringstream text;
  text.precision(3);
  text << v;
  return text.str();
}

UnitCheck checkUnits(const Cloud::ConstPtr& scene, const std::vector<ModelView>& views) {
  UnitCheck check;
  std::vector<double> spacing(views.size(), 0), size(views.size(), 0), measured_spacing, measured_size;
  for (std::size_t v = 0; v < views.size(); ++v) {
    spacing[v] = computeCloudResolution(views[v].points);
    size[v] = boundsDiagonal(*views[v].points);
    if (spacing[v] > 0) measured_spacing.push_back(spacing[v]);
    if (size[v] > 0) measured_size.push_back(size[v]);
  }
  check.view_spacing = median(measured_spacing);
  check.view_size = median(measured_size);
  for (std::size_t v = 0; v < views.size(); ++v) {
    std::string why;
    if (apart(spacing[v], check.view_spacing))
      why = "spacing " + shortNumber(spacing[v]) + " against " + shortNumber(check.view_spacing) + " for the other views";
    else if (apart(size[v], check.view_size))
      why = "size " + shortNumber(size[v]) + " against " + shortNumber(check.view_size) + " for the other views";
    if (why.empty()) continue;
    check.foreign.push_back(v);
    check.foreign_why.push_back(why + ": another unit or another object?");
  }
  // A foreign view is one among many; with no clear majority of one unit no
  // radius fits them all.
  if (!check.foreign.empty() && 2 * check.foreign.size() >= views.size()) {
    const auto spread = std::minmax_element(measured_spacing.begin(), measured_spacing.end());
    const auto sizes = std::minmax_element(measured_size.begin(), measured_size.end());
    check.refusal = "model views with spacings from " + shortNumber(*spread.first) + " to " + shortNumber(*spread.second) +
                    " and sizes from " + shortNumber(*sizes.first) + " to " + shortNumber(*sizes.second) +
                    ": one unit and one object?";
    return check;
  }
  if (!scene) return check;
  check.scene_spacing = computeCloudResolution(scene);
  check.refusal = sceneUnitRefusal(check.scene_spacing, check.view_spacing);
  return check;
}

std::string sceneUnitRefusal(double scene_spacing, double view_spacing) {
  if (!apart(scene_spacing, view_spacing)) return std::string();
  return "scene spacing " + shortNumber(scene_spacing) + ", views " + shortNumber(view_spacing) + " (" +
         shortNumber(std::max(scene_spacing / view_spacing, view_spacing / scene_spacing)) + "x apart): same unit?";
}


}  // namespace viewmatch
