#include <viewmatch/robust/recognizer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>

#include <viewmatch/classic/stages.h>

#include "robust/objects/prepared_file.h"
#include "robust/objects/prepared_object.h"
#include "robust/recognition.h"
#include "robust/scene/unit_check.h"
#include "robust/scene/workspace.h"

namespace viewmatch {

namespace {

constexpr std::size_t kMinViewPoints = 3;

bool finite(const pcl::PointXYZ& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

std::string viewLabel(const ModelView& view, std::size_t index) {
  return view.name.empty() ? "view " + std::to_string(index) : view.name;
}

// The view's finite points (the same cloud when they all are).
Cloud::ConstPtr finitePoints(const Cloud::ConstPtr& points) {
  if (std::all_of(points->begin(), points->end(), finite)) return points;
  Cloud::Ptr kept(new Cloud);
  for (const pcl::PointXYZ& p : *points)
    if (finite(p)) kept->push_back(p);
  return kept;
}

// A workspace that is no box, refused whether the objects are prepared or loaded.
void refuseBadWorkspace(const RecognizerOptions& options) {
  if (!options.use_workspace) return;
  const std::string why = workspaceRefusal(options.workspace);
  if (!why.empty()) refuse("workspace: " + why);
}

// The voxels objects share (RecognizerOptions::level_ratio): the objects'
// own voxels, smallest first, in runs that span at most `ratio`, each run's
// voxel the geometric middle of its ends.
std::vector<double> sharedLevels(std::vector<double> leaves, double ratio) {
  std::vector<double> levels;
  if (!(ratio > 1)) return levels;
  leaves.erase(std::remove_if(leaves.begin(), leaves.end(), [](double l) { return !(l > 0) || !std::isfinite(l); }),
               leaves.end());
  std::sort(leaves.begin(), leaves.end());
  for (std::size_t i = 0; i < leaves.size();) {
    std::size_t j = i;
    while (j + 1 < leaves.size() && leaves[j + 1] <= leaves[i] * ratio) ++j;
    levels.push_back(std::sqrt(leaves[i] * leaves[j]));
    i = j + 1;
  }
  return levels;
}

// The shared voxel an object of derived radii `derived` takes: the level
// nearest its own within the square root of the ratio (a run's members all
// are), not below its floor of 1.5 view spacings; else its own voxel.
double sharedLeaf(const AutoRadii& derived, const std::vector<double>& levels, double ratio) {
  double best = derived.leaf;
  double best_apart = std::sqrt(ratio) * (1 + 1e-9);
  for (const double level : levels) {
    const double apart = std::max(level / derived.leaf, derived.leaf / level);
    if (apart <= best_apart && level >= 1.5 * derived.resolution) best = level, best_apart = apart;
  }
  return best;
}

// The lengths an object is prepared with: those derived from its views,
// with the options' and a shared voxel applied.
AutoRadii radiiFor(const AutoRadii& derived, const RecognizerOptions& o, const std::vector<double>& levels) {
  const double unit = o.lengths_in_spacings ? derived.resolution : 1.0;
  AutoRadii radii = derived;
  if (o.leaf > 0) radii = deriveAutoRadii(derived.resolution, derived.diameter, o.leaf * unit);
  else if (derived.leaf > 0 && !levels.empty()) {
    const double leaf = sharedLeaf(derived, levels, o.level_ratio);
    if (leaf != derived.leaf) radii = deriveAutoRadii(derived.resolution, derived.diameter, leaf);
  }
  if (o.scene_keypoint_spacing > 0) radii.scene_keypoint_spacing = o.scene_keypoint_spacing * unit;
  if (o.descriptor_radius > 0) radii.descriptor_radius = o.descriptor_radius * unit;
  if (o.normal_radius > 0) radii.normal_radius = o.normal_radius * unit;
  if (o.pair_tolerance > 0) radii.pair_tolerance = o.pair_tolerance * unit;
  if (o.min_matches > 0) radii.min_match_inliers = std::max(3, o.min_matches);
  return radii;
}

// Which views overlap which: view v and u are linked when a tenth of v's
// points (or of u's) lie within two voxels of the other's. Groups are the
// linked components, in the order of their first view.
std::vector<std::vector<std::size_t>> overlapGroups(const std::vector<PreparedView>& views, const AutoRadii& radii) {
  const std::size_t n = views.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&parent](std::size_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  pcl::PointCloud<pcl::PointNormal>::Ptr all(new pcl::PointCloud<pcl::PointNormal>);
  std::vector<std::size_t> source;
  for (std::size_t v = 0; v < n; ++v)
    for (const auto& p : views[v].cloud->points) all->push_back(p), source.push_back(v);
  if (n < 2 || all->empty()) {
    std::vector<std::vector<std::size_t>> one(1);
    for (std::size_t v = 0; v < n; ++v) one[0].push_back(v);
    return one;
  }
  pcl::search::KdTree<pcl::PointNormal> tree(false);
  tree.setInputCloud(all);
  std::vector<int> idx;
  std::vector<float> d2;
  std::size_t first = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t count = views[v].cloud->size();
    std::vector<int> near(n, 0);
    int asked = 0;
    for (std::size_t i = first; i < first + count; i += 4) {
      ++asked;
      tree.radiusSearch(static_cast<int>(i), 2.0 * radii.leaf, idx, d2);
      std::vector<bool> seen(n, false);
      for (const int j : idx) {
        const std::size_t u = source[static_cast<std::size_t>(j)];
        if (u != v && !seen[u]) seen[u] = true, ++near[u];
      }
    }
    for (std::size_t u = 0; u < n; ++u)
      if (u != v && asked > 0 && near[u] >= 0.1 * asked) parent[root(u)] = root(v);
    first += count;
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<long> group_of(n, -1);
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t r = root(v);
    if (group_of[r] < 0) group_of[r] = static_cast<long>(groups.size()), groups.emplace_back();
    groups[static_cast<std::size_t>(group_of[r])].push_back(v);
  }
  return groups;
}

struct Source {
  std::string name;
  std::vector<ModelView> views;
  std::vector<ModelViewInput> inputs;
  AutoRadii derived;  // deriveAutoRadii(inputs), measured once
};

PreparedObject prepare(const Source& source, const Eigen::Vector3d& origin, const RecognizerOptions& options,
                       const std::vector<double>& levels) {
  const AutoRadii radii = radiiFor(source.derived, options, levels);
  if (!(radii.leaf > 0)) refuse(source.name + ": the views have no measurable spacing or size");
  for (const ModelViewInput& input : source.inputs)
    if (!(cellsFromOrigin(*input.points, radii.leaf) < 1e9))
      refuse(source.name + ": a voxel of " + shortNumber(radii.leaf) + " is too small for views reaching " +
             shortNumber(cellsFromOrigin(*input.points, 1.0)) + " from their origin (over 1e9 voxels across)");
  PreparedObject object = prepareObject(source.inputs, radii);
  object.name = source.name;
  object.origin = origin;
  for (std::size_t v = 0; v < source.views.size(); ++v) object.view_names[v] = source.views[v].name;
  return object;
}

Source subset(const Source& all, const std::vector<std::size_t>& which, const std::string& name) {
  Source part;
  part.name = name;
  for (const std::size_t v : which) part.views.push_back(all.views[v]), part.inputs.push_back(all.inputs[v]);
  part.derived = deriveAutoRadii(part.inputs);
  return part;
}

// Views another object's surface would hide the object behind: which ones
// its surface leaves out, or that no frame is the object's.
void noteSurface(const Source& source, const PreparedObject& object, std::vector<PreparationNote>& notes) {
  const std::vector<std::string> set_aside = setAsideNotes(object.surface);
  for (std::size_t k = 0; k < set_aside.size(); ++k) {
    const std::size_t v = object.surface.set_aside[k];
    notes.push_back({source.name, viewLabel(source.views[v], v), set_aside[k]});
  }
  const std::string split = splitFramesNote(object.surface, object.views.size());
  if (!split.empty()) notes.push_back({source.name, "", split});
}

// A pose found between the clouds as recognised, given for the frames they
// were given in: the views' coordinates are measured from `origin`, the
// scene's from `centre`.
Pose inGivenFrames(const Pose& T, const Eigen::Vector3d& origin, const Eigen::Vector3d& centre) {
  if (origin.isZero() && centre.isZero()) return T;
  Eigen::Matrix4d pose = T.cast<double>();
  pose.block<3, 1>(0, 3) += centre - pose.block<3, 3>(0, 0) * origin;
  return pose.cast<float>();
}

ViewInstance toViewInstance(const VerifiedInstance& found, int object, const Eigen::Vector3d& origin,
                            const Eigen::Vector3d& centre) {
  ViewInstance instance;
  instance.object = object;
  instance.T_scene_model = inGivenFrames(found.T_scene_model, origin, centre);
  instance.score = found.score;
  instance.fitness = found.fitness;
  instance.rms = found.rms;
  instance.correspondences = found.matched;
  instance.from_object = found.from_object;
  return instance;
}

}  // namespace

struct Recognizer::Impl {
  RecognizerOptions options;
  std::vector<PreparedObject> objects;
  std::vector<PreparationNote> notes;
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recognizer::~Recognizer() = default;
Recognizer::Recognizer(Recognizer&&) noexcept = default;
Recognizer& Recognizer::operator=(Recognizer&&) noexcept = default;

Recognizer::Recognizer(const std::vector<ObjectViews>& objects, const RecognizerOptions& options)
    : impl_(new Impl) {
  impl_->options = options;
  if (objects.empty()) refuse("no object to look for");
  if (!(options.min_score >= 0 && options.min_score <= 1)) refuse("min_score must lie in 0..1");
  // Past 4, an object's voxel could move by more than half its own.
  if (!(options.level_ratio >= 1 && options.level_ratio <= 4)) refuse("level_ratio must lie in 1..4");
  if (options.min_views < 1) refuse("min_views must be at least 1");
  for (const double length : {options.leaf, options.scene_keypoint_spacing, options.descriptor_radius,
                              options.normal_radius, options.pair_tolerance})
    if (!(length >= 0) || !std::isfinite(length)) refuse("lengths must be finite and not negative (0: derived)");
  refuseBadWorkspace(options);
  std::vector<Source> sources;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const ObjectViews& given = objects[k];
    if (given.name.empty()) refuse("object " + std::to_string(k) + " has no name");
    for (std::size_t j = 0; j < k; ++j)
      if (objects[j].name == given.name) refuse("two objects are named " + given.name);
    if (given.views.empty()) refuse(given.name + ": no model view");
    if (!given.origin.allFinite()) refuse(given.name + ": the origin is not finite");
    Source source;
    source.name = given.name;
    for (std::size_t v = 0; v < given.views.size(); ++v) {
      ModelView view = given.views[v];
      const std::string label = given.name + ": " + viewLabel(view, v);
      if (!view.points) refuse(label + ": no point cloud");
      if (!view.viewpoint.allFinite()) refuse(label + ": the viewpoint is not finite");
      view.points = finitePoints(view.points);
      if (view.points->size() < kMinViewPoints)
        refuse(label + ": " + std::to_string(view.points->size()) + " finite points, at least " +
               std::to_string(kMinViewPoints) + " needed");
      source.views.push_back(view);
    }
    // A view in another unit, or another object's, among many.
    if (options.check_units) {
      const UnitCheck units = checkUnits(nullptr, source.views);
      if (!units.refusal.empty()) refuse(given.name + ": " + units.refusal);
      for (std::size_t f = units.foreign.size(); f-- > 0;) {
        const std::size_t v = units.foreign[f];
        impl_->notes.push_back({given.name, viewLabel(source.views[v], v), "set aside: " + units.foreign_why[f]});
        source.views.erase(source.views.begin() + static_cast<long>(v));
      }
      std::reverse(impl_->notes.end() - static_cast<long>(units.foreign.size()), impl_->notes.end());
    }
    for (const ModelView& view : source.views) source.inputs.push_back({view.points, view.viewpoint});
    if (source.views.empty()) refuse(given.name + ": no model view left");
    source.derived = deriveAutoRadii(source.inputs);
    sources.push_back(std::move(source));
  }
  // The voxels the objects share, from each one's own.
  std::vector<double> levels;
  if (options.leaf == 0 && sources.size() > 1 && options.level_ratio > 1) {
    std::vector<double> leaves;
    for (const Source& source : sources) leaves.push_back(source.derived.leaf);
    levels = sharedLevels(leaves, options.level_ratio);
  }
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const ObjectViews& given = objects[k];
    const Source& source = sources[k];
    PreparedObject whole = prepare(source, given.origin, options, levels);
    if (given.one_frame && !whole.surface.shared_frame && whole.views.size() > 1)
      refuse(given.name + ": the views do not share one object frame (a median " +
             shortNumber(100 * whole.surface.shared_share) + " % of a view's points lie on the others)");
    // Views of several objects given as one: one object per group of views
    // that overlap, when at least two groups have more than one view (a set
    // of single unregistered views stays one object).
    const auto groups = options.split_unrelated_views ? overlapGroups(whole.views, whole.radii)
                                                      : std::vector<std::vector<std::size_t>>();
    const auto several = std::count_if(groups.begin(), groups.end(), [](const auto& g) { return g.size() > 1; });
    if (several < 2) {
      noteSurface(source, whole, impl_->notes);
      impl_->objects.push_back(std::move(whole));
      continue;
    }
    impl_->notes.push_back({given.name, "",
                            "the views fall into " + std::to_string(groups.size()) +
                                " groups that do not overlap: each is looked for as its own object, " + given.name +
                                "#1 to " + given.name + "#" + std::to_string(groups.size())});
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Source part = subset(source, groups[g], given.name + "#" + std::to_string(g + 1));
      impl_->objects.push_back(prepare(part, given.origin, options, levels));
      noteSurface(part, impl_->objects.back(), impl_->notes);
    }
  }
}

Recognition Recognizer::recognize(const Cloud& scene,
                                  const std::function<void(std::size_t done, std::size_t total)>& on_view_done,
                                  const Eigen::Vector3d& origin) const {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
  const Eigen::Vector3f sensor_origin = scene.sensor_origin_.head<3>();
  if (!sensor_origin.allFinite()) refuse("the scene's sensor origin is not finite");
  Cloud::Ptr finite_scene(new Cloud);
  finite_scene->reserve(scene.size());
  for (const pcl::PointXYZ& p : scene)
    if (finite(p)) finite_scene->push_back(p);
  if (finite_scene->empty()) refuse(scene.empty() ? "the scene holds no point" : "the scene holds no finite point");
  finite_scene->sensor_origin_ = scene.sensor_origin_;
  const RecognizerOptions& options = impl_->options;
  Recognition out;
  if (options.use_workspace) {
    const std::size_t finite_points = finite_scene->size();
    finite_scene = cropToWorkspace(*finite_scene, options.workspace, origin);
    if (finite_scene->empty())
      out.notes.push_back("the workspace holds none of the scene's " + std::to_string(finite_points) + " points");
  }
  // A workspace that holds no point leaves nothing to search: each view
  // reports no match, and nothing is found.
  out.scene_points = finite_scene->size();
  const bool searched = !finite_scene->empty();
  // Recognised near its origin, the poses moved back at the end.
  const Eigen::Vector3d moved = moveNearOrigin(*finite_scene);
  const Eigen::Vector3f sensor = finite_scene->sensor_origin_.head<3>();
  if (options.check_units && searched) {
    out.scene_spacing = computeCloudResolution(finite_scene);
    for (const PreparedObject& object : impl_->objects) {
      const std::string why = sceneUnitRefusal(out.scene_spacing, object.view_spacing);
      if (!why.empty()) refuse(why + (impl_->objects.size() > 1 ? " (object " + object.name + ")" : ""));
    }
  }
  const double reach = cellsFromOrigin(*finite_scene, 1.0);  // one pass over the scene serves every object
  for (const PreparedObject& object : impl_->objects)
    if (!(reach / object.radii.leaf < 1e9))
      refuse("a voxel of " + shortNumber(object.radii.leaf) + " is too small for a scene reaching " +
             shortNumber(reach) + " from its origin (over 1e9 voxels across)");

  std::size_t total_views = 0, done_views = 0;
  for (const PreparedObject& object : impl_->objects) total_views += object.views.size();
  // One preparation of the scene serves every object prepared with the same lengths.
  std::vector<std::pair<const AutoRadii*, std::shared_ptr<const PreparedScene>>> scenes;
  std::vector<RobustResult> results;
  for (const PreparedObject& object : impl_->objects) {
    if (!searched) {
      results.push_back(unsearchedResult(object));
      continue;
    }
    std::shared_ptr<const PreparedScene> prepared;
    for (const auto& s : scenes)
      if (sameScenePreparation(*s.first, object.radii)) prepared = s.second;
    if (!prepared) {
      const auto t = Clock::now();
      prepared = std::make_shared<const PreparedScene>(prepareScene(finite_scene, sensor, object.radii));
      scenes.emplace_back(&object.radii, prepared);
      out.times.scene += seconds(t);
    }
    RobustOptions robust;
    robust.seed = options.seed;
    robust.min_score = options.min_score;
    robust.min_supporting_views = options.min_views;
    robust.search_views = options.search_views;
    robust.voted_poses = options.voted_poses;
    robust.refine_finely = options.refine_finely;
    const std::size_t before = done_views;
    if (on_view_done)
      robust.on_view_done = [&on_view_done, before, total_views](std::size_t done) {
        on_view_done(before + done, total_views);
      };
    results.push_back(recognizePrepared(*prepared, *finite_scene, object, robust));
    done_views += object.views.size();
    out.times.hypotheses += results.back().timings.hypotheses;
    out.times.merging += results.back().timings.reporting;
  }

  // Every object's finds, best first; where objects of two kinds claim one
  // place, the better score stands (each kind has already settled its own).
  std::vector<std::vector<int>> found_index(results.size());
  for (std::size_t k = 0; k < results.size(); ++k) found_index[k].assign(results[k].objects.size(), -1);
  for (const KeptObject& c : keepAcrossObjects(results)) {
    const Object& o = results[c.result].objects[c.index];
    found_index[c.result][c.index] = static_cast<int>(out.objects.size());
    const PreparedObject& object = impl_->objects[c.result];
    FoundObject found;
    found.name = object.name;
    found.object = static_cast<int>(c.result);
    found.T_scene_model = inGivenFrames(o.T_scene_model, object.origin, moved);
    found.position = (o.centre.cast<double>() + moved).cast<float>();
    found.score = o.score;
    found.best_view = o.best_view;
    found.found_by = o.views;
    found.reported_by = o.reported_by;
    found.votes = o.votes;
    found.evidence = evidenceOf(o.surface_check);
    out.objects.push_back(found);
  }
  for (std::size_t k = 0; k < results.size(); ++k) {
    const PreparedObject& object = impl_->objects[k];
    const RobustResult& result = results[k];
    ObjectReport report;
    report.name = object.name;
    report.radii = object.radii;
    report.shared_frame = object.surface.shared_frame;
    report.scene_keypoints = result.scene_keypoints;
    for (std::size_t v = 0; v < result.views.size(); ++v) {
      const RobustViewResult& r = result.views[v];
      ViewReport view;
      view.name = object.view_names[v];
      view.points = r.points;
      view.resolution = r.resolution;
      view.keypoints = r.keypoints;
      view.matches = r.matches;
      view.hypotheses = r.hypotheses;
      // Each view's instances say which object they are; those of an object
      // another kind pushed out go with it.
      for (const VerifiedInstance& instance : r.instances) {
        const int which = instance.object >= 0 ? found_index[k][static_cast<std::size_t>(instance.object)] : -1;
        if (which >= 0) view.instances.push_back(toViewInstance(instance, which, object.origin, moved));
      }
      report.views.push_back(std::move(view));
    }
    out.reports.push_back(std::move(report));
  }
  out.times.total = seconds(started);
  return out;
}

Recognizer Recognizer::load(const std::string& path, const RecognizerOptions& options) {
  for (const double length : {options.leaf, options.scene_keypoint_spacing, options.descriptor_radius,
                              options.normal_radius, options.pair_tolerance})
    if (length != 0 || options.min_matches != 0)
      refuse(path + ": the lengths were fixed when the objects were prepared: give none");
  refuseBadWorkspace(options);
  std::unique_ptr<Impl> impl(new Impl);
  impl->options = options;
  try {
    impl->objects = readPreparedObjects(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  if (impl->objects.empty()) throw std::runtime_error(path + ": holds no object");
  // What the surface gives is derived, not stored.
  for (PreparedObject& object : impl->objects) deriveFromSurface(object);
  return Recognizer(std::move(impl));
}

void Recognizer::save(const std::string& path) const { writePreparedObjects(path, impl_->objects); }

void Recognizer::add(Recognizer&& other) {
  for (const PreparedObject& object : other.impl_->objects)
    for (const PreparedObject& mine : impl_->objects)
      if (mine.name == object.name) refuse("two objects are named " + object.name);
  for (PreparedObject& object : other.impl_->objects) impl_->objects.push_back(std::move(object));
  for (PreparationNote& note : other.impl_->notes) impl_->notes.push_back(std::move(note));
  other.impl_->objects.clear();
  other.impl_->notes.clear();
}

std::vector<std::string> Recognizer::objectNames() const {
  std::vector<std::string> names;
  for (const PreparedObject& object : impl_->objects) names.push_back(object.name);
  return names;
}

std::size_t Recognizer::viewCount() const {
  std::size_t n = 0;
  for (const PreparedObject& object : impl_->objects) n += object.views.size();
  return n;
}

std::vector<Recognizer::ViewPoints> Recognizer::viewPoints() const {
  std::vector<ViewPoints> views;
  for (const PreparedObject& object : impl_->objects)
    for (std::size_t v = 0; v < object.views.size(); ++v) {
      // The fine view is the denser; a file may hold it empty, the reduced one never.
      pcl::PointCloud<pcl::PointNormal>::ConstPtr kept = object.views[v].cloud;
      if (v < object.fine_views.size() && object.fine_views[v] && !object.fine_views[v]->empty())
        kept = object.fine_views[v];
      Cloud::Ptr points(new Cloud);
      if (kept) pcl::copyPointCloud(*kept, *points);
      views.push_back({points, object.origin});
    }
  return views;
}

const AutoRadii& Recognizer::radii(std::size_t object) const { return impl_->objects.at(object).radii; }
const std::vector<PreparationNote>& Recognizer::notes() const { return impl_->notes; }
const RecognizerOptions& Recognizer::options() const { return impl_->options; }

}  // namespace viewmatch
