/*
 * Recognizes an object in a scene from several model views at once. Scene and views are prepared
 * first, then two threads turn each view's hypotheses into instances, each view in its own slot of
 * `found`. After the join, a single thread merges the accepted and rejected candidates into
 * objects, keeps those seen by enough views, and rewrites each view's instances as its sightings
 * of these objects. With verification off the merging is skipped and the raw hypotheses are
 * reported.
 */
#include "pipeline/robust_recognition.h"

#include <viewmatch/stages.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace viewmatch {

// Uses the median spacing, so that one unusually coarse or fine view does not set the scale, but
// the largest diameter of any view. Spacings 0.9, 0.2 and 0.3 give index 3 / 2 = 1 of the sorted
// order, 0.3; for an even count it is the upper of the two middle values.
AutoRadii deriveAutoRadii(const std::vector<ModelViewInput>& views) {
  std::vector<double> spacing;
  double diameter = 0;
  for (const auto& v : views) {
    const double r = computeCloudResolution(v.points);
    // Zero means the view has no measurable spacing, for example fewer than two valid points;
    // counting it would pull the median down.
    if (r > 0) spacing.push_back(r);
    diameter = std::max(diameter, measureDiameter(*v.points));
  }
  if (spacing.empty()) return deriveAutoRadii(0.0, diameter);
  std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
  return deriveAutoRadii(spacing[spacing.size() / 2], diameter);
}

RobustResult recognizeRobust(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                             const std::vector<ModelViewInput>& views, const RobustOptions& options) {
  return recognizeRobust(scene, sensor_origin, views, deriveAutoRadii(views), options);
}

RobustResult recognizeRobust(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                             const std::vector<ModelViewInput>& views, const AutoRadii& radii,
                             const RobustOptions& options) {
  RobustResult out;
  out.radii = radii;
  out.views.resize(views.size());
  // out.views already has one entry per view, so callers can index it even after this early
  // return. Written as a negation so that a NaN leaf also ends here.
  if (views.empty() || !(radii.leaf > 0)) return out;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
  auto t = Clock::now();
  const PreparedScene prepared = prepareScene(scene, sensor_origin, radii);
  out.timings.scene = seconds(t);
  t = Clock::now();
  std::vector<PreparedView> prepared_views;
  prepared_views.reserve(views.size());
  for (const auto& v : views) prepared_views.push_back(prepareView(v.points, v.viewpoint, radii));
  // Built from all views before the threads start; they only read it, along with the prepared
  // scene and views.
  out.surface = buildObjectSurface(prepared_views, radii);
  out.scene_keypoints = prepared.keypoints.size();
  for (std::size_t v = 0; v < views.size(); ++v) {
    out.views[v].points = views[v].points->size();
    out.views[v].resolution = prepared_views[v].resolution;
    out.views[v].keypoints = prepared_views[v].keypoints.size();
  }
  out.timings.views = seconds(t);
  t = Clock::now();

  // Views are independent: two threads take views in turn, each writing its
  // own slot, so the result does not depend on the thread count. Plain
  // threads rather than an OpenMP loop: FLANN opens an OpenMP region for every
  // nearest-neighbour query, and nested in an active team each costs futex
  // calls (measured: most of the run's time).
  std::vector<std::vector<VerifiedInstance>> found(views.size());
  const int n = static_cast<int>(views.size());
  std::atomic<int> next(0);
  std::mutex progress;
  std::size_t done = 0;
  // One non-empty outer list turns generation off for all views; a view beyond its end then gets
  // no hypotheses at all.
  const bool given = !options.given_hypotheses.empty();
  const auto work = [&]() {
    // The atomic increment gives each index to one thread only. Each thread stops at its first
    // index past the end: with 3 views one draws 3 and the other 4, and both leave.
    for (int v = next++; v < n; v = next++) {
      const std::size_t slot = static_cast<std::size_t>(v);
      const PreparedView& view = prepared_views[slot];
      std::vector<Hypothesis> hypotheses;
      if (given) {
        if (slot < options.given_hypotheses.size()) hypotheses = options.given_hypotheses[slot];
      } else {
        const auto matches = matchDescriptors(prepared, view, radii);
        // The seed depends on the view, not on the thread: with seed 7, view 2 uses 9 whichever
        // thread takes it.
        hypotheses = generateHypotheses(prepared, view, matches, radii, options.seed + static_cast<unsigned>(v));
        out.views[slot].matches = static_cast<int>(matches.size());
      }
      out.views[slot].hypotheses = static_cast<int>(hypotheses.size());
      for (const auto& h : hypotheses) {
        VerifiedInstance vi;
        if (options.verify) {
          vi = verifyPose(prepared, view, out.surface, h.T_scene_model, radii, v);
        } else {
          // The score and fit measures keep their defaults here, as nothing has been measured.
          vi.view = v;
          vi.T_scene_model = h.T_scene_model;
          vi.accepted = true;
        }
        vi.correspondences = h.inliers;
        vi.matched = h.correspondences;
        found[slot].push_back(vi);
      }
      if (options.on_view_done) {
        // Counting under the lock makes the callback run one call at a time with `done` rising by
        // one, though views may finish out of order and the call may come from the helper thread.
        const std::lock_guard<std::mutex> lock(progress);
        options.on_view_done(++done);
      }
    }
  };
  std::thread helper(work);
  work();
  // Nothing below may read `found` before this join.
  helper.join();
  out.timings.hypotheses = seconds(t);
  t = Clock::now();
  // Gathered in view order and before the rejected ones are erased below, so out.candidates holds
  // both kinds.
  for (const auto& f : found) out.candidates.insert(out.candidates.end(), f.begin(), f.end());
  // Without verification there are no scores to rank by, so out.objects stays empty.
  if (!options.verify) {
    for (int v = 0; v < n; ++v) out.views[static_cast<std::size_t>(v)].instances = found[static_cast<std::size_t>(v)];
    out.timings.reporting = seconds(t);
    return out;
  }
  for (auto& f : found) f.erase(std::remove_if(f.begin(), f.end(), [](const VerifiedInstance& i) { return !i.accepted; }), f.end());
  std::vector<Object> objects = mergeObjects(out.candidates, out.surface.shared_frame, radii);
  // Clamped between 1 and the number of views: a setting of 3 with only 2 views asks for 2, as
  // otherwise no object could ever qualify.
  const std::size_t need = std::min<std::size_t>(static_cast<std::size_t>(std::max(options.min_supporting_views, 1)),
                                                 views.size());
  for (const auto& o : objects)
    if (o.views.size() >= need) out.objects.push_back(o);

  // Each view reports each object once: its own best instance of it, or, with
  // a shared frame, the object's pose refined and verified with its points
  // (a view that sees the object finds it even when its matches were too few).
  for (int v = 0; v < n; ++v) {
    auto& mine = found[static_cast<std::size_t>(v)];
    std::vector<VerifiedInstance> kept;
    for (const auto& o : out.objects) {
      VerifiedInstance probe;  // the object's stand-in, for sameObject
      probe.T_scene_model = o.T_scene_model;
      probe.centre = o.centre;
      const VerifiedInstance* best = nullptr;
      for (const auto& i : mine) {
        const bool same = sameObject(i, probe, out.surface.shared_frame, radii);
        // On equal scores the earlier instance stays.
        if (same && (!best || i.score > best->score)) best = &i;
      }
      if (best) {
        kept.push_back(*best);
      } else if (options.propagate && out.surface.shared_frame) {
        VerifiedInstance vi =
            verifyPose(prepared, prepared_views[static_cast<std::size_t>(v)], out.surface, o.T_scene_model, radii, v);
        // Refinement can pull the pose over to a neighbouring object, so the result must still
        // match the one it started from.
        if (vi.accepted && sameObject(vi, probe, true, radii)) kept.push_back(vi);
      }
    }
    // Stable, so instances with equal scores keep the order of out.objects.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const VerifiedInstance& a, const VerifiedInstance& b) { return a.score > b.score; });
    out.views[static_cast<std::size_t>(v)].instances = kept;
  }
  out.timings.reporting = seconds(t);
  return out;
}

}  // namespace viewmatch
