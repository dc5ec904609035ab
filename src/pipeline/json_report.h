#pragma once
// The results of a run as one JSON document, for programs (docs/results.schema.json).

#include <string>
#include <vector>

#include <viewmatch/viewmatch.h>

struct RunRecord {
  std::string version;
  std::string scene_file;
  std::size_t scene_points = 0;
  std::vector<std::string> view_files;             // in analysis order
  std::vector<viewmatch::ViewResult> view_results;  // at the same positions
};

// The document's text.
std::string resultsJson(const RunRecord& run);

// Whether `path` can be written: its folder exists and is writable and the path
// is not a folder. Says why not.
bool canWriteFile(const std::string& path, std::string* why);

// Writes `content` to a temporary file beside `path` and renames it into place,
// so that `path` holds either its old content or all of the new. Says why not.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string* why);
