// Verified instances of one object merged, and objects that claim one place.
#include "robust/verification/verification.h"

#include <viewmatch/classic/poses.h>

#include <algorithm>

namespace viewmatch {

bool sameObject(const VerifiedInstance& a, const VerifiedInstance& b, bool shared_frame, const AutoRadii& radii) {
  if (!shared_frame) return (a.centre - b.centre).norm() <= 0.5 * radii.diameter;
  return rotationErrorDegrees(a.T_scene_model, b.T_scene_model) <= radii.same_rotation_deg &&
         translationError(a.T_scene_model, b.T_scene_model) <= radii.same_translation;
}

std::vector<Object> mergeObjects(const std::vector<VerifiedInstance>& instances, bool shared_frame,
                                 const AutoRadii& radii) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (instances[i].accepted) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&instances](std::size_t a, std::size_t b) { return instances[a].score > instances[b].score; });
  std::vector<Object> objects;
  std::vector<std::size_t> best;  // instance standing for each object
  for (const std::size_t i : order) {
    std::size_t k = 0;
    while (k < objects.size() && !sameObject(instances[best[k]], instances[i], shared_frame, radii)) ++k;
    if (k == objects.size()) {
      Object o;
      o.T_scene_model = instances[i].T_scene_model;
      o.centre = instances[i].centre;
      o.score = instances[i].score;
      o.best_view = instances[i].view;
      o.view_check = instances[i].view_check;
      o.surface_check = instances[i].surface_check;
      objects.push_back(o);
      best.push_back(i);
    }
    if (instances[i].votes > 0) {
      objects[k].votes = std::max(objects[k].votes, instances[i].votes);
      continue;
    }
    auto& views = objects[k].views;
    if (std::find(views.begin(), views.end(), instances[i].view) == views.end()) views.push_back(instances[i].view);
  }
  for (auto& o : objects) std::sort(o.views.begin(), o.views.end());
  return objects;
}

std::vector<char> inConflict(const std::vector<Object>& objects, const AutoRadii& radii) {
  std::vector<char> dropped(objects.size(), 0);
  std::vector<const Object*> kept;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const Object& o = objects[k];
    for (const Object* better : kept) dropped[k] = dropped[k] || (better->centre - o.centre).norm() < radii.conflict_distance;
    if (!dropped[k]) kept.push_back(&o);
  }
  return dropped;
}

std::vector<Object> dropConflicts(const std::vector<Object>& objects, const AutoRadii& radii) {
  const std::vector<char> dropped = inConflict(objects, radii);
  std::vector<Object> kept;
  for (std::size_t k = 0; k < objects.size(); ++k)
    if (!dropped[k]) kept.push_back(objects[k]);
  return kept;
}

}  // namespace viewmatch
