#pragma once
// Reads the instance report back from the tool's console output.

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

struct ReportedInstance {
  std::size_t correspondences = 0;
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();  // to the printed three decimals
};

struct ReportedView {
  std::size_t index = 0;
  bool has_report = false;  // "Model instances found:" was printed for it
  std::vector<ReportedInstance, Eigen::aligned_allocator<ReportedInstance>> instances;
};

std::vector<ReportedView> parseReport(const std::string& console);
