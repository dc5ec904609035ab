#include "testkit/console_report.h"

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
