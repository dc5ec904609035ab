#pragma once
// Reading the scene and the model views from PCD files.

#include <string>

#include <viewmatch/types.h>

namespace viewmatch {

// Reads a PCD file: a scene (x, y, z) or a model view (x, y, z and the
// viewpoint vp_x, vp_y, vp_z of its first point). On failure returns false and
// says why in `why`.
bool loadScene(const std::string& path, Cloud& scene, std::string* why);
bool loadModelView(const std::string& path, ModelView& view, std::string* why);

}  // namespace viewmatch
