#pragma once
// Point models: an object known by samples of its surface (a scan of the part,
// or a benchmark's object model) instead of a mesh, and its model views.

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "common/model_views.h"

struct PointModel {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;  // one per point, or none
};

// Fewer points than this make no view worth matching.
constexpr std::size_t kMinModelPoints = 10;

// Whether `path` names a point model rather than a mesh: a PCD file, or a PLY
// file that reads as vertices without faces (by the extension, any letter case).
bool isPointModelFile(const std::string& path);

// Reads a point model: a PLY file with vertices and no faces (ASCII or binary;
// x y z, and nx ny nz when the vertices have them; other properties are
// ignored) or a PCD file (x y z, and normal_x normal_y normal_z when it has
// them). Points with a coordinate that is not a finite number are dropped, and
// with them their normals; a normal that is not finite or of no length leaves
// the model without normals. False, with the reason in `why` (one sentence
// without the file's name), for a file that is not such a model or holds fewer
// than kMinModelPoints finite points.
bool loadPointModel(const std::string& path, PointModel& model, std::string* why);

// The model's own point spacing: the median distance from a point to its
// nearest other point (coinciding points aside); 0 when no two points differ.
double pointModelSpacing(const PointModel& model);

// The views' setup for a point model: as planViews, with the image's pixel
// (the spacing of the views' points) no finer than half the model's own
// spacing, below which the views would only hold the model's points again.
ViewSetup planPointViews(const PointModel& model, double model_spacing, const ViewOptions& options);

// The views of a point model, seen from the same viewpoints as a mesh's (see
// renderModelViews). A point is in view k when it is the nearest surface at its
// pixel: every point is drawn into the view camera's depth buffer as a disc in
// its tangent plane (surface splatting: Zwicker, Pfister, van Baar and Gross,
// SIGGRAPH 2001), the plane given by its normal or fitted to its 12 nearest
// neighbours, the radius the distance to its 8th nearest neighbour (which
// closes the holes of a random sampling too); a point within half the median
// radius of the buffer at its own pixel is seen; with normals, only the points
// that face the camera. Of the points seen at one pixel the one nearest its
// centre is kept, which thins a model denser than the pixel.
// Without normals the points of a surface turned away but within the
// tolerance of a nearer one (a band along the silhouette, or the far face of a
// wall thinner than the tolerance) are seen too; and the buffer is sampled at
// pixel centres, so a hidden point up to half a pixel inside a silhouette may
// be taken for seen.
std::vector<pcl::PointCloud<pcl::PointWithViewpoint>> renderPointModelViews(
    const PointModel& model, double model_spacing, const ViewSetup& setup, int count,
    const std::function<void(int)>& on_view = {});
