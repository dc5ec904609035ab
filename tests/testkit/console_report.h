#pragma once
// The tool's console report read back with the scorer's parser, for tests.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/report.h"

// Every view of `console`; a malformed report fails the calling test.
std::vector<ViewReport> parseConsole(const std::string& console);

// The instance's pose as a 4x4 single-precision matrix (to the printed decimals).
Eigen::Matrix4f poseOf(const ReportedInstance& instance);
