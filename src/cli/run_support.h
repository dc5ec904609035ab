#pragma once
// What every run of the command line shares: refusing a file or an option,
// the checks made before any work, far model views moved near their frame's
// origin, standard output that cannot be written, and what the window keeps
// of one view's result.

#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_types.h>

#include "core/finite.h"

#include <viewmatch/classic/recognize.h>

#include "viewer/scene_viewer.h"

// The command line's settings for the window.
ViewerOptions viewerOptionsFromSettings();

// A file that cannot be read ends the run: the console's sentence and the usage
// text on standard output, the file and the reason on standard error.
int refuseFile(const char* sentence, const std::string& path, const std::string& why, char* invocation);

// A refusal of something only our own options ask for: one line on standard
// error, nothing more on standard output.
int refuseOwnOption(const std::string& what, const std::string& why);

// Everything that can be known to fail before the scene is read: the views
// --models named, and where the results are to be written.
int checkBeforeWork();

// The document --json FOLDER gets for one scene of --scenes: FOLDER/<the
// scene's file name without its extension>.json.
std::string sceneDocument(const std::string& folder, const std::string& scene_file);

// Views far from their frame's origin (a model in a plant's coordinates) are
// read again moved by one common centre, in double precision, as the scene
// is; near ones stay as they are. The move, or zero.
Eigen::Vector3d centreFarViews(std::vector<viewmatch::ModelView>& views);

// Standard output that cannot be written (a full disk, a closed pipe) loses
// the report: the run stops instead of carrying on as if it had been read.
bool outputLost();

// The poses and correspondences the window draws for one view.
chave recordOf(const viewmatch::ViewResult& result);
