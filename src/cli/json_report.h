#pragma once
// The results of a run as one JSON document, for programs (docs/results.schema.json).

#include <string>
#include <utility>
#include <vector>

#include <viewmatch/classic/recognize.h>
#include <viewmatch/robust/recognizer.h>

#include "robust/auto_radii.h"
#include "robust/verification/verification.h"

struct RunRecord {
  std::string version;
  std::string scene_file;
  std::size_t scene_points = 0;
  // The recommended mode's --workspace, in the scene file's frame, and the
  // scene's finite points inside it (those searched).
  bool use_workspace = false;
  viewmatch::Workspace workspace;
  std::size_t workspace_points = 0;
  std::vector<std::string> view_files;             // in analysis order
  std::vector<viewmatch::ViewResult> view_results;  // at the same positions
  bool auto_radii = false;                         // the radii were derived: `radii` holds them
  viewmatch::AutoRadii radii;
  bool verified = false;                           // instances verified: `objects` holds the distinct ones
  std::vector<viewmatch::Object> objects;
  std::string model_name;  // what the objects are called: the model views' folder or list
  // With several objects: each object's name (parallel to `objects`), and per
  // view its object's name and radii.
  std::vector<std::string> object_names, view_objects;
  std::vector<viewmatch::AutoRadii> view_radii;
  // The recommended mode's steps as timed, in order (name, seconds); empty
  // when the views ran one by one and their stage times say everything.
  std::vector<std::pair<std::string, double>> steps_s;
  double total_s = 0;  // the whole run up to the document, wall clock
};

// The document's text.
std::string resultsJson(const RunRecord& run);
