#pragma once
// The window that shows the scene and every instance found.

#include <vector>

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "viewer/chave.h"

// What the driver keeps of model view v for the window, at index v.
struct ViewDisplayData {
  // The view's points exactly as analysed (always kept).
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr points;
  // The keypoints of the view's pass; kept only when -k or -c asks for them,
  // null otherwise. Instance correspondences index into these.
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr model_keypoints;
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr scene_keypoints;
};

// What the window adds and where it goes (-k, -c, -n, --snapshot).
struct ViewerOptions {
  bool show_keypoints = false;
  bool show_correspondences = false;
  bool show_normals = false;
  std::string snapshot_filename;  // render into this PNG instead of a window, when set
};

// One distinct object, for the legend: its score, how many views found it,
// and its name (the input's object_name when empty).
struct ObjectLabel {
  double score = 0;
  std::size_t views = 0;
  std::string name;
};

// How the window draws the results. `plain` is the window the original
// pipeline has always opened: the scene in white, each instance a red copy of
// its model view, axes of fixed sizes, no text and no rendering property of
// ours. `legible` is the recommended mode's picture: the scene shaded so that
// shapes read, objects in their colours drawn over it, axes sized to the
// clouds, a legend.
enum class DisplayStyle { plain, legible };

struct DisplayInput {
  DisplayStyle style = DisplayStyle::plain;
  pcl::PointCloud<pcl::PointXYZ>::ConstPtr scene;
  pcl::PointCloud<pcl::Normal>::ConstPtr scene_normals;  // kept only with -n, null otherwise
  std::vector<chave> records;                            // the instances of each model view, in order
  std::vector<ViewDisplayData> views;                    // one per record
  // Under verification, for each record, the object each instance is: each
  // object gets its own colour. Empty: every instance is red.
  std::vector<std::vector<int>> object_of_instance;
  std::vector<ObjectLabel> objects;  // under verification, by object number, for the legend
  std::string object_name;           // what the model views show, for a legend line without a name
  ViewerOptions options;
};

// Shows `input` in a window until the user closes it, or into the PNG named by
// its options. Returns the exit status.
int showResults(const DisplayInput& input);

// Whether --snapshot can write `path`, asked before any work: a display to
// render with and a place to write. Says why not (the missing display on
// standard error, as when it is found missing at the end).
bool snapshotCanBeWritten(const std::string& path);
