#pragma once
// The results of a run as one JSON document, for programs (docs/results.schema.json).

#include <string>
#include <vector>

#include <viewmatch/viewmatch.h>

#include "pipeline/auto_radii.h"
#include "pipeline/verification.h"

struct RunRecord {
  std::string version;
  std::string scene_file;
  std::size_t scene_points = 0;
  std::vector<std::string> view_files;             // in analysis order
  std::vector<viewmatch::ViewResult> view_results;  // at the same positions
  bool auto_radii = false;                         // the radii were derived: `radii` holds them
  viewmatch::AutoRadii radii;
  bool verified = false;                           // instances verified: `objects` holds the distinct ones
  std::vector<viewmatch::Object> objects;
};

// The document's text.
std::string resultsJson(const RunRecord& run);
