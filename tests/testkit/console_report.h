#pragma once
// The tool's console report read back with the scorer's parser, for tests.

#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/report.h"

// Every view of `console`; a malformed report fails the calling test.
std::vector<ViewReport> parseConsole(const std::string& console);

// The recommended mode's object lines ("Object N: score=... [object=NAME]
// T_scene_model=16 numbers"): each object's name (empty without one) and
// pose, in order. A line whose pose does not read fails the calling test.
std::vector<std::pair<std::string, Eigen::Matrix4f>> objectLines(const std::string& console);

// objectLines' poses alone.
std::vector<Eigen::Matrix4f> objectPoses(const std::string& console);

// The instance's pose as a 4x4 single-precision matrix (to the printed decimals).
Eigen::Matrix4f poseOf(const ReportedInstance& instance);
