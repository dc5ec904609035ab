#pragma once
// Reading the scene and the model views from PCD files.

#include <string>
#include <vector>

#include <viewmatch/types.h>

namespace viewmatch {

// Reads a PCD file: a scene (x, y, z) or a model view (x, y, z and the
// viewpoint vp_x, vp_y, vp_z of its first point). On failure returns false and
// says why in `why`.
bool loadScene(const std::string& path, Cloud& scene, std::string* why);
bool loadModelView(const std::string& path, ModelView& view, std::string* why);

// The model views of one object as the command line's --models reads them:
// a folder's *.pcd files (any letter case, natural order: 2.pcd before
// 10.pcd), the files a list names one per line (relative to the list's
// folder), or one .pcd file; each read with loadModelView, in order. False,
// saying why (naming the file), when the path names no view or a view cannot
// be read. `skipped` (may be null) gets one "name: why" for each entry of a
// folder that looks like a view and cannot be one (a dangling link, a FIFO).
bool loadModelViews(const std::string& path, std::vector<ModelView>& views, std::string* why,
                    std::vector<std::string>* skipped = nullptr);

// The name the command line gives the object whose views `path` holds: a
// folder's own name ("views/bunny/" is "bunny"), or a list or view file's
// name without its extension.
std::string viewSetName(const std::string& path);

}  // namespace viewmatch
