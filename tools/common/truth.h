#pragma once
// The ground truth of a synthetic scene, as a JSON file:
//
//   { "format": "viewmatch-truth 1", "scene": "scene.pcd", "seed": 7, "points": 51234,
//     "instances": [ { "name": "bunny", "mesh": "data/meshes/bunny.ply", "role": "target",
//                      "diameter": 0.19, "pose": [[r00, r01, r02, t0], ..., [0, 0, 0, 1]],
//                      "points": 2100, "visible_fraction": 0.93 }, ... ] }
//
// "pose" is T_scene_model: it maps the mesh's own coordinates (those of its model
// views) to the scene cloud's coordinates, rows first. "role" is "target" for the
// objects whose model views are looked for, "distractor" for clutter and
// "occluder" for walls put in front of a target. "points" counts the scene points
// on the instance; "visible_fraction" relates them to the points the instance
// gives when it is rendered alone from the same camera.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

struct TruthInstance {
  std::string name;
  std::string mesh;
  std::string role = "target";
  double diameter = 0;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  std::uint64_t points = 0;
  double visible_fraction = 1;
};

struct Truth {
  std::string scene;
  std::uint64_t seed = 0;
  std::uint64_t points = 0;
  std::vector<TruthInstance> instances;
};

bool writeTruth(const std::string& path, const Truth& truth, std::string* why);
bool readTruth(const std::string& path, Truth& truth, std::string* why);
