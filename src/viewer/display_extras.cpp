/*
 * Adds the optional layers to the viewer: scene normals, keypoints, and lines between matched
 * keypoints. drawExtras picks the layers from the options; each drawing function then builds its
 * own clouds from the read-only input, gives them the scene's sensor pose and adds them under an
 * id made from the view or instance. Views and records are matched by index, and `ids` must have
 * an entry for each drawn instance of each record. For the lines, the model views are laid out in
 * a grid beside the scene.
 */
#include "viewer/display_extras.h"

#include <algorithm>
#include <cmath>

#include <pcl/common/common.h>
#include <pcl/common/transforms.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "core/finite.h"


namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// Makes the viewer draw `cloud` in the scene's sensor frame.
void putInSceneFrame(Cloud& cloud, const DisplayInput& input) {
  // PCL's viewer places each cloud by its own sensor pose, so a layer without the scene's pose
  // would be drawn shifted or turned against it. Call this after pcl::transformPointCloud, which
  // copies the source cloud's sensor pose to its output.
  cloud.sensor_origin_ = input.scene->sensor_origin_;
  cloud.sensor_orientation_ = input.scene->sensor_orientation_;
}

// Works on a copy, as the input clouds are shared and must keep their own sensor pose and
// coordinates.
Cloud::Ptr copyInSceneFrame(const Cloud& points, const DisplayInput& input) {
  Cloud::Ptr cloud(new Cloud(points));
  putInSceneFrame(*cloud, input);
  return cloud;
}

// `id` must be new to the viewer: PCL refuses to add a second cloud under a name in use. Colour
// components run from 0 to 255 here.
void addColouredCloud(pcl::visualization::PCLVisualizer& viewer, const Cloud::ConstPtr& cloud,
                      const ExtraColour& colour, const std::string& id, double point_size) {
  pcl::visualization::PointCloudColorHandlerCustom<pcl::PointXYZ> handler(cloud, colour.r, colour.g, colour.b);
  viewer.addPointCloud(cloud, handler, id, 0);
  viewer.setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, point_size, id, 0);
}

// Compares exactly and in order. A NaN coordinate differs even from itself, so clouds holding one
// never count as the same and are simply drawn again.
bool samePoints(const Cloud& a, const Cloud& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].x != b[k].x || a[k].y != b[k].y || a[k].z != b[k].z) return false;
  return true;
}

// The scene keypoints of every pass; drawn once as long as passes found the
// same ones (they differ only when -r rescales the sampling radius per view).
// Over the scene points as the instances are, and as large.
void drawSceneKeypoints(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                        const Overlay& overlay) {
  const Cloud* last_drawn = nullptr;
  for (std::size_t v = 0; v < input.views.size(); ++v) {
    const Cloud::ConstPtr& keypoints = input.views[v].scene_keypoints;
    // Compares with the last cloud drawn, not with all earlier ones: passes finding A, A, B, A
    // draw the first, third and fourth.
    if (!keypoints || (last_drawn && samePoints(*last_drawn, *keypoints))) continue;
    const Cloud::Ptr lifted = copyInSceneFrame(*keypoints, input);
    // Level 1 here against level 2 for the instance keypoints, which belong on top.
    moveTowardsCamera(*lifted, overlay, 1);
    addColouredCloud(viewer, lifted, kSceneKeypointColour, "scene_keypoints" + std::to_string(v),
                     instancePointSize(overlay.scene_point_size));
    last_drawn = keypoints.get();
  }
}

// The matched model keypoints of one instance, in model-view coordinates.
Cloud matchedModelKeypoints(const Cloud& model_keypoints, const pcl::Correspondences& correspondences) {
  Cloud matched;
  for (const pcl::Correspondence& c : correspondences)
    if (c.index_query >= 0 && static_cast<std::size_t>(c.index_query) < model_keypoints.size())
      matched.push_back(model_keypoints[c.index_query]);
  return matched;
}

// Over the instance they belong to, and larger.
void drawInstanceKeypoints(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                           const std::vector<std::vector<InstanceIds>>& ids, const Overlay& overlay) {
  for (std::size_t v = 0; v < input.records.size() && v < input.views.size(); ++v) {
    if (!input.views[v].model_keypoints) continue;
    const chave& record = input.records[v];
    // Poses and correspondences belong together by index, so the shorter list sets the end.
    for (std::size_t i = 0; i < record.poses.size() && i < record.instance_correspondences.size(); ++i) {
      const Cloud matched = matchedModelKeypoints(*input.views[v].model_keypoints, record.instance_correspondences[i]);
      if (matched.empty()) continue;
      Cloud::Ptr moved(new Cloud);
      // The pose takes the keypoints from model-view to scene coordinates, where the instance is
      // drawn.
      pcl::transformPointCloud(matched, *moved, record.poses[i]);
      moveTowardsCamera(*moved, overlay, 2);
      putInSceneFrame(*moved, input);
      addColouredCloud(viewer, moved, kModelKeypointColour, ids[v][i].cloud + "_keypoints",
                       instancePointSize(overlay.scene_point_size) + 2);
    }
  }
}

// Works in two passes. The first picks the views that have an instance and all their clouds, and
// finds the largest extent among them; only then is the cell size known, and the second pass can
// place each view and draw its lines.
void drawCorrespondences(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                         const std::vector<std::vector<InstanceIds>>& ids) {
  // The views that get lines, each with its bounding box.
  struct Placed {
    std::size_t v;
    pcl::PointXYZ min, max;
  };
  std::vector<Placed> placed;
  float cell = 0.0f;
  for (std::size_t v = 0; v < input.records.size() && v < input.views.size(); ++v) {
    const ViewDisplayData& view = input.views[v];
    if (input.records[v].poses.empty() || !view.points || view.points->empty() || !view.model_keypoints ||
        !view.scene_keypoints)
      continue;
    Placed p{v, {}, {}};
    pcl::getMinMax3D(*view.points, p.min, p.max);
    // Only x and y count, since the grid lies in that plane. The largest extent of any view sets
    // one cell size for all, so no view overlaps its neighbour.
    cell = std::max({cell, p.max.x - p.min.x, p.max.y - p.min.y});
    placed.push_back(p);
  }
  if (placed.empty()) return;

  // The views sit in a grid of square cells left of the scene, as many rows as
  // fit along the scene's height, so that many views still leave the scene
  // large in the window.
  pcl::PointXYZ scene_min, scene_max;
  pcl::getMinMax3D(*input.scene, scene_min, scene_max);
  // The factor 1.2 leaves a gap between neighbours. The lower bound keeps the cell above zero when
  // each view is a single point, as the number of rows is found by dividing by it.
  cell = 1.2f * std::max(cell, 1e-3f);
  const float margin = 0.1f * std::max(scene_max.x - scene_min.x, cell);
  // A scene 1.0 high and a largest view extent of 0.2 give cells of 0.24 and 1.0 / 0.24 = 4.17, so
  // 4 rows. At least one row is needed even for a flat scene, because k is divided by it below.
  const std::size_t rows = std::max<std::size_t>(1, static_cast<std::size_t>((scene_max.y - scene_min.y) / cell));

  for (std::size_t k = 0; k < placed.size(); ++k) {
    const std::size_t v = placed[k].v;
    const ViewDisplayData& view = input.views[v];
    const chave& record = input.records[v];
    const pcl::PointXYZ& model_min = placed[k].min;
    const pcl::PointXYZ& model_max = placed[k].max;
    // Fills a column upwards before starting the next one further left: with 4 rows, k = 5 gives
    // column 1, row 1. The division must stay in integers, before the cast.
    const float column = static_cast<float>(k / rows), row = static_cast<float>(k % rows);
    // Moves the centre of the view's bounding box to the centre of its cell, and to the middle of
    // the scene's depth. With the scene starting at x = 0, a margin of 0.1 and cells of 0.24,
    // column 0 is centred at x = -0.22 and column 1 at -0.46.
    const Eigen::Vector3f offset(scene_min.x - margin - (column + 0.5f) * cell - 0.5f * (model_min.x + model_max.x),
                                 scene_min.y + (row + 0.5f) * cell - 0.5f * (model_min.y + model_max.y),
                                 0.5f * (scene_min.z + scene_max.z) - 0.5f * (model_min.z + model_max.z));
    const Eigen::Affine3f shift(Eigen::Translation3f{offset});

    Cloud::Ptr beside(new Cloud);
    pcl::transformPointCloud(*view.points, *beside, shift);
    putInSceneFrame(*beside, input);
    addColouredCloud(viewer, beside, kOffSceneModelColour, "model_view" + std::to_string(v), 1.0);

    Cloud::Ptr model_keypoints(new Cloud);
    // The same shift as for the view's points, so the lines start on the view as drawn.
    pcl::transformPointCloud(*view.model_keypoints, *model_keypoints, shift);
    putInSceneFrame(*model_keypoints, input);
    const Cloud::Ptr scene_keypoints = copyInSceneFrame(*view.scene_keypoints, input);

    for (std::size_t i = 0; i < record.poses.size() && i < record.instance_correspondences.size(); ++i) {
      // Only pairs whose both ends exist: the line drawer indexes without checking.
      pcl::Correspondences usable;
      for (const pcl::Correspondence& c : record.instance_correspondences[i])
        if (c.index_query >= 0 && static_cast<std::size_t>(c.index_query) < model_keypoints->size() &&
            c.index_match >= 0 && static_cast<std::size_t>(c.index_match) < scene_keypoints->size() &&
            viewmatch::isFinitePoint((*model_keypoints)[c.index_query]) && viewmatch::isFinitePoint((*scene_keypoints)[c.index_match]))
          usable.push_back(c);
      if (usable.empty()) continue;
      const std::string id = ids[v][i].cloud + "_correspondences";
      viewer.addCorrespondences<pcl::PointXYZ>(model_keypoints, scene_keypoints, usable, id, 0);
      // Shape colours run from 0 to 1, unlike those of the cloud colour handler, hence the
      // division by 255.
      viewer.setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, kCorrespondenceColour.r / 255.0,
                                         kCorrespondenceColour.g / 255.0, kCorrespondenceColour.b / 255.0, id, 0);
    }
  }
}

void drawNormals(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input) {
  const auto& normals = input.scene_normals;
  // Normals and scene points are paired by index, so a different size means they do not belong
  // together.
  if (!normals || normals->size() != input.scene->size()) return;
  // Normals that could not be estimated are NaN; a NaN line end would also
  // spoil the bounds the camera is fitted to.
  std::vector<std::size_t> usable;
  for (std::size_t k = 0; k < normals->size(); ++k) {
    const pcl::Normal& n = (*normals)[k];
    if (viewmatch::isFinitePoint((*input.scene)[k]) && std::isfinite(n.normal_x) && std::isfinite(n.normal_y) &&
        std::isfinite(n.normal_z))
      usable.push_back(k);
  }
  if (usable.empty()) return;
  // Rounded up so that the limit holds. If the limit were 1000, 2500 usable normals would give
  // step 3 and 834 shown; rounding down would give step 2 and 1250.
  const std::size_t step = (usable.size() + kMaxNormalsShown - 1) / kMaxNormalsShown;

  Cloud::Ptr points(new Cloud);
  putInSceneFrame(*points, input);
  pcl::PointCloud<pcl::Normal>::Ptr shown(new pcl::PointCloud<pcl::Normal>);
  for (std::size_t k = 0; k < usable.size(); k += step) {
    points->push_back((*input.scene)[usable[k]]);
    shown->push_back((*normals)[usable[k]]);
  }
  // Short against the scene: a fiftieth of its bounding box diagonal.
  pcl::PointXYZ lo, hi;
  pcl::getMinMax3D(*points, lo, hi);
  const double diagonal = (hi.getVector3fMap() - lo.getVector3fMap()).norm();
  const double length = diagonal > 0.0 ? diagonal / 50.0 : 0.01;
  // The 1 draws a normal at every point passed in, since the thinning is already done above.
  viewer.addPointCloudNormals<pcl::PointXYZ, pcl::Normal>(points, shown, 1, length, "scene_normals", 0);
  viewer.setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, kNormalColour.r / 255.0,
                                          kNormalColour.g / 255.0, kNormalColour.b / 255.0, "scene_normals", 0);
}

}  // namespace

void drawExtras(pcl::visualization::PCLVisualizer& viewer, const DisplayInput& input,
                const std::vector<std::vector<InstanceIds>>& ids, const Overlay& overlay) {
  if (input.options.show_normals) drawNormals(viewer, input);
  if (input.options.show_keypoints) {
    drawSceneKeypoints(viewer, input, overlay);
    drawInstanceKeypoints(viewer, input, ids, overlay);
  }
  // An empty scene has no bounding box to place the grid of views against.
  if (input.options.show_correspondences && !input.scene->empty()) drawCorrespondences(viewer, input, ids);
}
