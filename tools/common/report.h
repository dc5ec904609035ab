#pragma once
// viewmatch's console report: reading it back, and writing one (for tests and
// for checking the scorer against known poses).
//
// Of the console output only these lines are read; everything else (timings,
// resolutions, keypoint counts, library warnings) is skipped:
//
//   Analysing for model view 3
//   Model instances found: 1
//
//       Instance 1:
//           Correspondences belonging to this instance: 42
//
//               |  0.999 -0.012  0.000 |
//           R = |  0.012  0.999  0.000 |
//               |  0.000  0.000  1.000 |
//
//           t = < 0.101, -0.020, 0.700 >

#include <string>
#include <vector>

#include <Eigen/Core>

struct ReportedInstance {
  unsigned long correspondences = 0;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

struct ViewReport {
  long view = 0;
  // False when the report stops before this view's instance count (the run
  // failed or was cut off while analysing it); its instances are then empty.
  bool complete = false;
  std::vector<ReportedInstance> instances;
};

// Parses a whole console output. Fails, saying which line and why, when an
// instance block is malformed or the instance count does not match the blocks
// that follow it.
bool parseReport(const std::string& text, std::vector<ViewReport>& views, std::string* why);

// The report of one view exactly as viewmatch prints it, from "Model instances
// found: " to the last translation line; the entries are rounded to single
// precision first, as viewmatch stores them.
std::string formatViewReport(const std::vector<ReportedInstance>& instances);

// The driver's line before each view and the view's report, for every view.
std::string formatRunReport(const std::vector<ViewReport>& views);
