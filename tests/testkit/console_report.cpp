/*
 * Turns the tool's console text into views and poses that tests can compare. Parse problems are
 * raised as non-fatal gtest expectations, so the calling test is marked failed but still receives
 * whatever was read. Object lines are scanned here directly, while full view reports go through
 * parseReport.
 */
#include "testkit/console_report.h"

#include <sstream>

#include <gtest/gtest.h>

std::vector<ViewReport> parseConsole(const std::string& console) {
  std::vector<ViewReport> views;
  std::string why;
  EXPECT_TRUE(parseReport(console, views, &why)) << why;
  return views;
}

Eigen::Matrix4f poseOf(const ReportedInstance& instance) {
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  pose.block<3, 3>(0, 0) = instance.rotation.cast<float>();
  pose.block<3, 1>(0, 3) = instance.translation.cast<float>();
  return pose;
}

std::vector<std::pair<std::string, Eigen::Matrix4f>> objectLines(const std::string& console) {
  std::vector<std::pair<std::string, Eigen::Matrix4f>> found;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t pose_at = line.find(" T_scene_model=");
    if (line.rfind("Object ", 0) != 0 || pose_at == std::string::npos) continue;
    const std::size_t name_at = line.find(" object=");
    // 15 is the length of " T_scene_model=". The numbers fill the matrix row by row, so k = 6
    // lands in row 1, column 2, and one separator character is consumed after each number but the
    // last.
    std::istringstream numbers(line.substr(pose_at + 15));
    Eigen::Matrix4f pose;
    char comma = 0;
    for (int k = 0; k < 16; ++k) {
      numbers >> pose(k / 4, k % 4);
      if (k < 15) numbers >> comma;
    }
    EXPECT_FALSE(numbers.fail()) << line;
    // The name is whatever lies between " object=" (8 characters) and the pose, so it may hold
    // spaces.
    found.emplace_back(name_at == std::string::npos || name_at > pose_at ? std::string()
                                                                         : line.substr(name_at + 8, pose_at - name_at - 8),
                       pose);
  }
  return found;
}

std::vector<Eigen::Matrix4f> objectPoses(const std::string& console) {
  std::vector<Eigen::Matrix4f> poses;
  for (const auto& line : objectLines(console)) poses.push_back(line.second);
  return poses;
}
