#include "robust/recognition.h"

#include "robust/hypotheses/point_pair_voting.h"
#include "robust/verification/fine_refinement.h"

#include <viewmatch/classic/stages.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <omp.h>

namespace viewmatch {

namespace {

// The votes a pose got against those a surface of `explained` voxels would
// give: each sampled point (a sampling step's square of voxels) pairs with
// every other, every reference_stride-th of them votes.
double voteShare(int votes, int explained, const AutoRadii& radii) {
  if (votes <= 0 || explained <= 0 || !(radii.leaf > 0)) return 0;
  const PairVotingParams params = pairVotingParams(radii);
  const double per_sample = std::pow(params.sampling_step / radii.leaf, 2);
  const double samples = static_cast<double>(explained) / per_sample;
  return std::min(1.5, static_cast<double>(votes) * params.reference_stride / (samples * samples));
}

// The model-frame point a pose places at `centre`.
Eigen::Vector3f modelPoint(const Eigen::Matrix4f& T_scene_model, const Eigen::Vector3f& centre) {
  return T_scene_model.topLeftCorner<3, 3>().transpose() * (centre - T_scene_model.topRightCorner<3, 1>());
}

// Every reported pose aligned again at the fine voxel: each object's with its
// best view, each view's own instances with that view, on the scene around the
// object; a view's instance that is the object's pose takes the object's new
// one. `object_of` gives the object of each view's instance, in order.
void refineReportedPoses(const pcl::PointCloud<pcl::PointXYZ>& scene, const Eigen::Vector3f& sensor_origin,
                         const PreparedObject& object, const std::vector<std::vector<std::size_t>>& object_of,
                         RobustResult& out) {
  const AutoRadii& radii = object.radii;
  struct Task {
    std::size_t object;
    std::size_t view;
    Eigen::Matrix4f* T_scene_model;
    Eigen::Vector3f* centre;
  };
  std::vector<Task> tasks;
  for (std::size_t k = 0; k < out.objects.size(); ++k) {
    Object& o = out.objects[k];
    if (o.best_view >= 0) tasks.push_back({k, static_cast<std::size_t>(o.best_view), &o.T_scene_model, &o.centre});
  }
  for (std::size_t v = 0; v < out.views.size(); ++v)
    for (std::size_t i = 0; i < out.views[v].instances.size(); ++i) {
      VerifiedInstance& instance = out.views[v].instances[i];
      if (!instance.from_object) tasks.push_back({object_of[v][i], v, &instance.T_scene_model, &instance.centre});
    }
  std::vector<FineScene> around;
  for (const Object& o : out.objects)
    around.push_back(fineSceneAround(scene, sensor_origin, o.centre, 0.5 * radii.diameter + radii.leaf, radii));
  const auto& fine_views = object.fine_views;

  // The alignments are independent: two threads take them in turn.
  std::atomic<std::size_t> next(0);
  const auto work = [&]() {
    for (std::size_t t = next++; t < tasks.size(); t = next++) {
      const Task& task = tasks[t];
      Eigen::Matrix4f& T = *task.T_scene_model;
      const Eigen::Vector3f anchor = modelPoint(T, *task.centre);
      T = refineFinely(around[task.object], *fine_views[task.view], T, anchor, radii);
      *task.centre = T.topLeftCorner<3, 3>() * anchor + T.topRightCorner<3, 1>();
    }
  };
  std::thread helper(work);
  work();
  helper.join();
  for (std::size_t v = 0; v < out.views.size(); ++v)
    for (std::size_t i = 0; i < out.views[v].instances.size(); ++i) {
      VerifiedInstance& instance = out.views[v].instances[i];
      if (!instance.from_object) continue;
      instance.T_scene_model = out.objects[object_of[v][i]].T_scene_model;
      instance.centre = out.objects[object_of[v][i]].centre;
    }
}

}  // namespace

std::vector<char> searchingViews(const PreparedObject& object, int count) {
  const std::size_t n = object.views.size();
  if (count <= 0 || static_cast<std::size_t>(count) >= n) return std::vector<char>(n, 1);
  std::vector<Eigen::Vector3f> direction(n);
  for (std::size_t v = 0; v < n; ++v) {
    const Eigen::Vector3f d = object.views[v].viewpoint - object.surface.centre;
    direction[v] = d.norm() > 0 ? Eigen::Vector3f(d.normalized()) : Eigen::Vector3f::Zero();
  }
  std::vector<char> picked(n, 0);
  std::vector<float> apart(n, std::numeric_limits<float>::infinity());  // to the nearest picked direction
  std::vector<std::size_t> order_apart(n, n);                            // to the nearest picked index
  std::size_t next = 0;
  for (int k = 0; k < count; ++k) {
    picked[next] = 1;
    for (std::size_t v = 0; v < n; ++v) {
      apart[v] = std::min(apart[v], (direction[v] - direction[next]).squaredNorm());
      order_apart[v] = std::min(order_apart[v], v > next ? v - next : next - v);
    }
    std::size_t best = n;
    for (std::size_t v = 0; v < n; ++v) {
      if (picked[v]) continue;
      if (best == n || apart[v] > apart[best] || (apart[v] == apart[best] && order_apart[v] > order_apart[best]))
        best = v;
    }
    if (best == n) break;
    next = best;
  }
  return picked;
}

AutoRadii deriveAutoRadii(const std::vector<ModelViewInput>& views) {
  std::vector<double> spacing;
  double diameter = 0;
  for (const auto& v : views) {
    const double r = computeCloudResolution(v.points);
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

PreparedObject prepareObject(const std::vector<ModelViewInput>& views, const AutoRadii& radii) {
  PreparedObject object;
  object.radii = radii;
  object.view_names.resize(views.size());
  std::vector<double> spacing;
  for (const auto& v : views) {
    object.view_points.push_back(v.points->size());
    object.views.push_back(prepareView(v.points, v.viewpoint, radii));
    object.fine_views.push_back(fineView(*v.points, v.viewpoint, radii));
    if (object.views.back().resolution > 0) spacing.push_back(object.views.back().resolution);
  }
  if (!spacing.empty()) {
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    object.view_spacing = spacing[spacing.size() / 2];
  }
  object.surface = buildObjectSurface(object.views, radii);
  deriveFromSurface(object);
  return object;
}

void deriveFromSurface(PreparedObject& object) {
  object.pair_voting.reset();
  const ObjectSurface& surface = object.surface;
  if (!surface.cloud || !(object.radii.leaf > 0)) return;
  if (surface.non_planar.size() != surface.cloud->size())
    object.surface.non_planar = markNonPlanar(*surface.cloud, object.radii);
  if (surface.shared_frame && !surface.cloud->empty())
    object.pair_voting = std::make_shared<const PairVotingModel>(
        buildPairVotingModel(*surface.cloud, pairVotingParams(object.radii)));
}

const char* fateName(ObjectFate fate) {
  switch (fate) {
    case ObjectFate::unconstrained: return "unconstrained";
    case ObjectFate::too_few_views: return "too few views";
    case ObjectFate::conflict: return "conflict";
    case ObjectFate::low_score: return "low score";
    case ObjectFate::reported: return "reported";
  }
  return "?";
}

std::vector<KeptObject> keepAcrossObjects(const std::vector<RobustResult>& results) {
  struct Candidate {
    KeptObject which;
    double score;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < results.size(); ++k)
    for (std::size_t i = 0; i < results[k].objects.size(); ++i) candidates.push_back({{k, i}, results[k].objects[i].score});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<KeptObject> kept;
  for (const Candidate& c : candidates) {
    const Object& o = results[c.which.result].objects[c.which.index];
    bool clash = false;
    for (const KeptObject& better : kept) {
      if (better.result == c.which.result) continue;
      const Object& b = results[better.result].objects[better.index];
      const double distance =
          std::min(results[c.which.result].radii.conflict_distance, results[better.result].radii.conflict_distance);
      if ((o.centre - b.centre).norm() < distance) clash = true;
    }
    if (!clash) kept.push_back(c.which);
  }
  return kept;
}

bool sameScenePreparation(const AutoRadii& a, const AutoRadii& b) {
  return a.leaf == b.leaf && a.normal_radius == b.normal_radius && a.descriptor_radius == b.descriptor_radius &&
         a.scene_keypoint_spacing == b.scene_keypoint_spacing && a.icp_start_distance == b.icp_start_distance &&
         a.support_min_share == b.support_min_share && a.support_max_beneath == b.support_max_beneath;
}

RobustResult recognizeRobust(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& scene, const Eigen::Vector3f& sensor_origin,
                             const std::vector<ModelViewInput>& views, const AutoRadii& radii,
                             const RobustOptions& options) {
  if (views.empty() || !(radii.leaf > 0)) {
    RobustResult out;
    out.radii = radii;
    out.views.resize(views.size());
    return out;
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
  auto t = Clock::now();
  const PreparedScene prepared = prepareScene(scene, sensor_origin, radii);
  const double scene_s = seconds(t);
  t = Clock::now();
  const PreparedObject object = prepareObject(views, radii);
  const double views_s = seconds(t);
  RobustResult out = recognizePrepared(prepared, *scene, object, options);
  out.timings.scene = scene_s;
  out.timings.views = views_s;
  return out;
}

RobustResult unsearchedResult(const PreparedObject& object) {
  RobustResult out;
  out.radii = object.radii;
  out.surface = object.surface;
  out.views.resize(object.views.size());
  for (std::size_t v = 0; v < object.views.size(); ++v) {
    out.views[v].points = object.view_points[v];
    out.views[v].resolution = object.views[v].resolution;
    out.views[v].keypoints = object.views[v].keypoints.size();
  }
  return out;
}

RobustResult recognizePrepared(const PreparedScene& prepared, const pcl::PointCloud<pcl::PointXYZ>& scene,
                               const PreparedObject& object, const RobustOptions& options) {
  const AutoRadii& radii = object.radii;
  const std::vector<PreparedView>& prepared_views = object.views;
  const Eigen::Vector3f& sensor_origin = prepared.sensor_origin;
  RobustResult out = unsearchedResult(object);
  if (prepared_views.empty() || !(radii.leaf > 0)) return out;
  // An object read from a prepared file without its derived marks (a
  // Recognizer derives them once, when it loads the file) gets them here.
  if (out.surface.cloud && out.surface.non_planar.size() != out.surface.cloud->size())
    out.surface.non_planar = markNonPlanar(*out.surface.cloud, radii);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
  auto t = Clock::now();
  out.scene_keypoints = prepared.keypoints.size();
  // Views are independent: two threads take views in turn, each writing its
  // own slot, so the result does not depend on the thread count. Plain
  // threads rather than an OpenMP loop: FLANN opens an OpenMP region for every
  // nearest-neighbour query, and nested in an active team each costs futex
  // calls (measured: most of the run's time).
  std::vector<std::vector<VerifiedInstance>> found(prepared_views.size());
  std::vector<std::array<double, 3>> split(prepared_views.size(), {0.0, 0.0, 0.0});  // matching, RANSAC, verification
  // The split in the thread's own processor time: what the work costs,
  // whatever else the machine is doing.
  const auto busy = []() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  const int n = static_cast<int>(prepared_views.size());
  std::mutex progress;
  std::size_t done = 0;
  // `one` for each view of `list` in turn; from position `optional_from` on,
  // only while a view before it is still at work (filling a worker's idle
  // end), the others left undone.
  const auto eachView = [&](const std::vector<int>& list, const std::function<void(int)>& one,
                            std::size_t optional_from = std::numeric_limits<std::size_t>::max()) {
    std::atomic<std::size_t> next(0);
    std::atomic<std::size_t> unfinished(std::min(optional_from, list.size()));
    const auto work = [&]() {
      // Each of the two workers holds a core: the matrix products of matching
      // would otherwise open an OpenMP team of their own and share it with the
      // other worker's. The caller's setting is put back for its later work.
      const int team = omp_get_max_threads();
      omp_set_num_threads(1);
      for (std::size_t k = next++; k < list.size(); k = next++) {
        if (k >= optional_from && unfinished.load() == 0) break;
        one(list[k]);
        if (k < optional_from) --unfinished;
        if (options.on_view_done && list[k] >= 0) {
          const std::lock_guard<std::mutex> lock(progress);
          options.on_view_done(++done);
        }
      }
      omp_set_num_threads(team);
    };
    std::thread helper(work);
    work();
    helper.join();
  };
  const bool given = !options.given_hypotheses.empty();
  // A view that searches: its matches, RANSAC's poses, each verified.
  const auto search = [&](int v) {
    const std::size_t slot = static_cast<std::size_t>(v);
    const PreparedView& view = prepared_views[slot];
    std::vector<Hypothesis> hypotheses;
    double s = busy();
    if (given) {
      if (slot < options.given_hypotheses.size()) hypotheses = options.given_hypotheses[slot];
    } else {
      const auto matches = matchDescriptors(prepared, view, radii);
      split[slot][0] = busy() - s;
      s = busy();
      hypotheses = generateHypotheses(prepared, view, matches, radii, options.seed + static_cast<unsigned>(v));
      split[slot][1] = busy() - s;
      out.views[slot].matches = static_cast<int>(matches.size());
      if (options.trace) out.trace.matches[slot] = matches;
    }
    if (options.trace) out.trace.hypotheses[slot] = hypotheses;
    s = busy();
    out.views[slot].hypotheses = static_cast<int>(hypotheses.size());
    for (const auto& h : hypotheses) {
      VerifiedInstance vi;
      if (options.verify) {
        vi = verifyPose(prepared, view, out.surface, h.T_scene_model, radii, v);
      } else {
        vi.view = v;
        vi.T_scene_model = h.T_scene_model;
        vi.accepted = true;
      }
      vi.correspondences = h.inliers;
      vi.matched = h.correspondences;
      found[slot].push_back(vi);
    }
    split[slot][2] = busy() - s;
  };
  // Point-pair voting over the whole surface, as more tasks of the search:
  // its references in a few ranges, each a task, so that the two workers
  // share it; the worker that ends the last range clusters the poses and
  // verifies the best (kept apart until the views are done: the threads
  // write their own slots only).
  std::vector<VerifiedInstance> voted;
  const bool vote = options.voted_poses > 0 && options.verify && !given && out.surface.shared_frame &&
                    out.surface.cloud && !out.surface.cloud->empty();
  constexpr int kVotingTasks = 4;
  std::shared_ptr<const PairVotingModel> voting_model;
  PairVotingScene voting_scene;
  std::vector<std::vector<ReferencePose>> voted_by_range(kVotingTasks);
  std::vector<double> voting_split(kVotingTasks + 1, 0.0);
  std::atomic<int> ranges_left(kVotingTasks);
  if (vote) {
    const double s = busy();
    // The object's own table, or one built now for an object prepared without it.
    voting_model = object.pair_voting;
    if (!voting_model)
      voting_model =
          std::make_shared<const PairVotingModel>(buildPairVotingModel(*out.surface.cloud, pairVotingParams(radii)));
    // The support plane's points left out: the pair table holds no pair
    // lying in one plane, so a table's pairs vote for nothing, and where the
    // table fills most of the frame (two thirds of a desk frame's points),
    // the capped references would mostly fall on it.
    voting_scene = prepared.support.found
                       ? preparePairVotingScene(offPlane(*prepared.cloud, prepared.support), voting_model->params)
                       : preparePairVotingScene(*prepared.cloud, voting_model->params);
    voting_split[kVotingTasks] = busy() - s;
  }
  const auto verifyVotedPoses = [&]() {
    std::vector<ReferencePose> poses_of_references;
    for (const auto& range : voted_by_range) poses_of_references.insert(poses_of_references.end(), range.begin(), range.end());
    std::vector<VotedPose> poses =
        clusterReferencePoses(*voting_model, voting_scene, voting_model->params, poses_of_references);
    if (poses.size() > static_cast<std::size_t>(options.voted_poses)) poses.resize(static_cast<std::size_t>(options.voted_poses));
    for (const VotedPose& p : poses) {
      // The view whose camera stood nearest the direction the scene's sensor
      // sees the object from at this pose.
      const Eigen::Matrix3f R = p.T_scene_model.topLeftCorner<3, 3>();
      const Eigen::Vector3f towards_sensor =
          (R.transpose() * (sensor_origin - p.T_scene_model.topRightCorner<3, 1>()) - out.surface.centre).normalized();
      int best = 0;
      float best_cos = -2;
      for (int v = 0; v < n; ++v) {
        const Eigen::Vector3f d = prepared_views[static_cast<std::size_t>(v)].viewpoint - out.surface.centre;
        const float c = d.norm() > 0 ? d.normalized().dot(towards_sensor) : -1.0f;
        if (c > best_cos) best_cos = c, best = v;
      }
      VerifiedInstance vi = verifyPose(prepared, prepared_views[static_cast<std::size_t>(best)], out.surface,
                                       p.T_scene_model, radii, best);
      vi.votes = std::max(p.votes, 1);
      voted.push_back(vi);
    }
  };
  // Range `task` (0 to kVotingTasks - 1) of the references.
  const auto voteRange = [&](int task) {
    const double s = busy();
    const int refs = voting_scene.references;
    voted_by_range[static_cast<std::size_t>(task)] =
        voteFromReferences(*voting_model, voting_scene, voting_model->params, refs * task / kVotingTasks,
                           refs * (task + 1) / kVotingTasks);
    if (--ranges_left == 0) verifyVotedPoses();
    voting_split[static_cast<std::size_t>(task)] = busy() - s;
  };
  const std::vector<char> searching =
      options.verify && !given && out.surface.shared_frame ? searchingViews(object, options.search_views)
                                                           : std::vector<char>(prepared_views.size(), 1);
  if (options.trace) {
    out.trace.searching = searching;
    out.trace.matches.resize(prepared_views.size());
    out.trace.hypotheses.resize(prepared_views.size());
  }
  std::vector<int> searchers, testers;
  for (int v = 0; v < n; ++v) (searching[static_cast<std::size_t>(v)] ? searchers : testers).push_back(v);
  // The other views' matches, each scene place of a keypoint once, for the
  // report: a view whose matches agree with an object found by the searching
  // views reports it. They are needed only when an object stands: here they
  // only fill the end of the search, where one worker would wait for the
  // other; the rest wait for the objects.
  std::vector<std::vector<Match>> tester_matches(prepared_views.size());
  std::vector<char> tester_matched(prepared_views.size(), 0);
  const auto matchTester = [&](int v) {
    const std::size_t slot = static_cast<std::size_t>(v);
    const double s = busy();
    const std::vector<Match> matches = matchDescriptors(prepared, prepared_views[slot], radii);
    out.views[slot].matches = static_cast<int>(matches.size());
    tester_matches[slot] = distinctPlaces(prepared, matches, radii.pair_tolerance);
    tester_matched[slot] = 1;
    split[slot][0] = busy() - s;
  };
  // The voting first (-1 to -kVotingTasks): its ranges are the longest tasks.
  std::vector<int> in_turn;
  if (vote)
    for (int task = 0; task < kVotingTasks; ++task) in_turn.push_back(-1 - task);
  in_turn.insert(in_turn.end(), searchers.begin(), searchers.end());
  const std::size_t required = in_turn.size();
  in_turn.insert(in_turn.end(), testers.begin(), testers.end());
  eachView(
      in_turn,
      [&](int v) {
        if (v < 0) voteRange(-1 - v);
        else if (searching[static_cast<std::size_t>(v)]) search(v);
        else matchTester(v);
      },
      required);
  for (const double s : voting_split) out.timings.voting += s;
  out.timings.hypotheses = seconds(t);
  t = Clock::now();
  for (const auto& f : found) out.candidates.insert(out.candidates.end(), f.begin(), f.end());
  // The voted poses after the views' own, each kept with the view that verified it.
  for (const VerifiedInstance& vi : voted) {
    out.candidates.push_back(vi);
    found[static_cast<std::size_t>(vi.view)].push_back(vi);
  }
  const auto addSplit = [&]() {
    for (const auto& s : split) out.timings.matching += s[0], out.timings.ransac += s[1], out.timings.verification += s[2];
  };
  if (!options.verify) {
    for (int v = 0; v < n; ++v) out.views[static_cast<std::size_t>(v)].instances = found[static_cast<std::size_t>(v)];
    addSplit();
    out.timings.reporting = seconds(t);
    return out;
  }
  for (auto& f : found) f.erase(std::remove_if(f.begin(), f.end(), [](const VerifiedInstance& i) { return !i.accepted; }), f.end());
  std::vector<Object> objects = mergeObjects(out.candidates, out.surface.shared_frame, radii);
  // Only the searching views vote: an object's support is how many of them
  // found it, and what share.
  const std::size_t voters = searchers.size();
  const std::size_t need =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(options.min_supporting_views, 1)), voters);
  // (less a hair, so that 0.07 of 100 views asks for 7 and not 8)
  const double share_of_views = std::max(options.min_share_to_propagate, 0.0) * static_cast<double>(voters);
  const std::size_t agreement =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(options.min_views_to_propagate, 1)),
                            static_cast<std::size_t>(std::ceil(share_of_views - 1e-9)));
  std::vector<Object> standing;
  for (auto& o : objects) {
    // The object's surface at its pose as checked, now with its constraint.
    const auto& model = out.surface.shared_frame ? *out.surface.cloud
                                                 : *prepared_views[static_cast<std::size_t>(o.best_view)].cloud;
    o.surface_check = checkVisibility(prepared, model, o.T_scene_model, radii, true,
                                      out.surface.shared_frame ? &out.surface.non_planar : nullptr);
    o.vote_share = voteShare(o.votes, o.surface_check.inliers, radii);
    o.score = objectScore(o, voters, out.surface.shared_frame, options.score_model);
    // A fit that leaves a motion free (a plane slides, a cylinder turns)
    // proves no pose: such an object stands only when views in one frame
    // agree on it.
    const bool constrained = o.surface_check.constraint >= radii.min_constraint ||
                             (out.surface.shared_frame && o.views.size() >= agreement);
    // Voting stands in for one searching view.
    if (constrained && (o.views.size() >= need || (o.votes > 0 && need <= 1))) standing.push_back(o);
    else if (options.trace)
      out.trace.merged.push_back({o, constrained ? ObjectFate::too_few_views : ObjectFate::unconstrained});
  }
  // Where two objects claim one place, the better score stands: a pose one
  // view found must not push out one that many views agree on, however well
  // its single view fits.
  std::stable_sort(standing.begin(), standing.end(), [](const Object& a, const Object& b) { return a.score > b.score; });
  const std::vector<char> conflict = inConflict(standing, radii);
  for (std::size_t k = 0; k < standing.size(); ++k) {
    const ObjectFate fate = conflict[k]                              ? ObjectFate::conflict
                            : standing[k].score < options.min_score ? ObjectFate::low_score
                                                                     : ObjectFate::reported;
    if (fate == ObjectFate::reported) out.objects.push_back(standing[k]);
    if (options.trace) out.trace.merged.push_back({standing[k], fate});
  }

  // The other views not yet matched: matched now if an object stands; if
  // none does, their matches are not needed, and their count is what
  // matching gives (the scene's k nearest descriptors for each of theirs).
  std::vector<int> unmatched;
  for (const int v : testers)
    if (!tester_matched[static_cast<std::size_t>(v)]) unmatched.push_back(v);
  if (!out.objects.empty()) {
    eachView(unmatched, matchTester);
  } else {
    for (const int v : unmatched) {
      const std::size_t slot = static_cast<std::size_t>(v);
      out.views[slot].matches = static_cast<int>(matchCount(prepared, prepared_views[slot], radii));
      if (options.on_view_done) options.on_view_done(++done);
    }
  }
  addSplit();

  // Each view reports each object once: its own best instance of it, or, with
  // a shared frame, the object's pose verified with its points, when other
  // views agree on the object (a view that sees the object finds it even when
  // its matches were too few) or, for a view that did not search, when its
  // own matches agree with the pose as RANSAC asks of a pose it finds.
  std::vector<std::vector<std::size_t>> object_of(prepared_views.size());  // the object each kept instance stands for
  for (int v = 0; v < n; ++v) {
    auto& mine = found[static_cast<std::size_t>(v)];
    std::vector<VerifiedInstance> kept;
    std::vector<std::size_t>& kept_object = object_of[static_cast<std::size_t>(v)];
    for (std::size_t k = 0; k < out.objects.size(); ++k) {
      const Object& o = out.objects[k];
      VerifiedInstance probe;  // the object's stand-in, for sameObject
      probe.T_scene_model = o.T_scene_model;
      probe.centre = o.centre;
      // A voted pose this view only verified is its report last, when
      // neither its own matches nor the others' agreement give one.
      const VerifiedInstance* best = nullptr;
      const VerifiedInstance* best_voted = nullptr;
      for (const auto& i : mine) {
        if (!sameObject(i, probe, out.surface.shared_frame, radii)) continue;
        const VerifiedInstance*& slot = i.votes > 0 ? best_voted : best;
        if (!slot || i.score > slot->score) slot = &i;
      }
      if (best) {
        kept.push_back(*best);
        kept.back().object = static_cast<int>(k);
        kept_object.push_back(k);
        continue;
      }
      const PreparedView& view = prepared_views[static_cast<std::size_t>(v)];
      const std::vector<Match>& matches = tester_matches[static_cast<std::size_t>(v)];
      const Hypothesis support =
          matches.empty() ? Hypothesis{} : supportAt(prepared, view, matches, o.T_scene_model, radii);
      const bool matched = support.inliers >= radii.min_match_inliers;
      if (matched || (options.propagate && out.surface.shared_frame && o.views.size() >= agreement)) {
        // Checked at the object's pose as it stands: that pose is already
        // refined, and a view's own partial points would only pull it off.
        // Without its own matches' agreement, the view reports the object
        // only where the scene shows most of it: a view of a side the scene
        // hides does not see the object.
        VisibilityCheck surface_at_pose = o.surface_check;
        surface_at_pose.constraint = 0;
        VerifiedInstance vi =
            verifyPose(prepared, view, out.surface, o.T_scene_model, radii, v, Refinement::none, &surface_at_pose);
        if (vi.accepted && (matched || vi.fitness >= radii.min_view_share)) {
          if (matched) vi.correspondences = support.inliers, vi.matched = support.correspondences;
          vi.from_object = true;
          vi.object = static_cast<int>(k);
          kept.push_back(vi);
          kept_object.push_back(k);
          continue;
        }
      }
      if (best_voted) {
        kept.push_back(*best_voted);
        kept.back().object = static_cast<int>(k);
        kept_object.push_back(k);
      }
    }
    out.views[static_cast<std::size_t>(v)].instances = kept;
  }
  for (std::size_t v = 0; v < object_of.size(); ++v)
    for (const std::size_t k : object_of[v]) out.objects[k].reported_by.push_back(static_cast<int>(v));
  if (options.refine_finely) {
    const auto f = Clock::now();
    refineReportedPoses(scene, sensor_origin, object, object_of, out);
    out.timings.fine = seconds(f);
  }
  for (auto& view : out.views)
    std::stable_sort(view.instances.begin(), view.instances.end(),
                     [](const VerifiedInstance& a, const VerifiedInstance& b) { return a.score > b.score; });
  out.timings.reporting = seconds(t);
  return out;
}

}  // namespace viewmatch
