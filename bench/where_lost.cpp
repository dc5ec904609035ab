// where_lost --scene SCENE.pcd --prepared OBJECTS.vmp [--prepared ...]
//            --truth [NAME=]T00,T01,...,T33 [--truth ...]
//            [--points [NAME=]POINTS.pcd] [--diameter [NAME=]D] [--seed N]
//            [--per-view] [--json OUT.json]
//
// Where the robust mode loses an object that is in the scene. The scene is
// read and recognised as `viewmatch --robust --prepared ...` does (the same
// objects in the same order, the default options), with the stages' trace
// kept (RobustOptions::trace), and each true pose given is followed through
// the stages:
//   matching      the searching views' descriptor matches that are right: the
//                 model keypoint, carried by the true pose, lands within
//                 radii.inlier_distance of its scene keypoint (and, counted as
//                 RANSAC counts a pose, the distinct keypoints that agree);
//   sampling      RANSAC's poses near the truth (ADD-S at most a tenth of the
//                 diameter, or within radii.same_rotation_deg and
//                 radii.same_translation), and the rank of the first in its view;
//   verification  whether one of them was accepted, or which check refused it;
//   merging       the merged object near the truth, its score, how many
//                 searching views found it, and what became of it.
// One line per target on standard output, the verdict first: found, lost at
// matching (no searching view has radii.min_match_inliers right matches),
// sampling (views have, but no pose came near), verification, merging (an
// accepted pose joined an object elsewhere), conflicts (the standing rules,
// dropConflicts, or an object of another kind in its place), score (below
// the least score), accuracy (reported, but the final alignment moved it off).
//
// Truth: T_scene_model, 16 numbers row-major, in the scene file's frame and
// the object's (the frame of the views it was prepared from). NAME picks the
// object when several are given; a name's truths are its targets 0, 1, ...
// in order. ADD-S is measured over POINTS (object frame) when given, else
// over the object's surface (the union of its views), against the object's
// DIAMETER when given, else its radii's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/kdtree/kdtree_flann.h>

#include <viewmatch/classic/poses.h>

#include "io/pcd_loading.h"
#include "robust/objects/prepared_file.h"
#include "robust/recognition.h"

namespace {

using namespace viewmatch;
using Cloud = pcl::PointCloud<pcl::PointXYZ>;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "where_lost: %s\n", why.c_str());
  std::exit(2);
}

// "NAME=VALUE" or "VALUE": the name (empty when none) and the value.
std::pair<std::string, std::string> named(const std::string& arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos) return {"", arg};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

Eigen::Matrix4f parsePose(const std::string& text) {
  std::string s = text;
  std::replace(s.begin(), s.end(), ',', ' ');
  std::istringstream in(s);
  std::vector<double> v;
  double x = 0;
  while (in >> x) v.push_back(x);
  if (v.size() != 16 || !in.eof()) fail("--truth: 16 numbers, row-major, are needed: " + text);
  Eigen::Matrix4f T;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) T(r, c) = static_cast<float>(v[static_cast<std::size_t>(4 * r + c)]);
  return T;
}

// Points of an object in its internal frame, and the mean distance from each
// under one pose to the nearest under the true pose (ADD-S).
class AddS {
 public:
  AddS(const std::vector<Eigen::Vector3f>& points, const Eigen::Matrix4f& truth, double diameter)
      : points_(points), diameter_(diameter) {
    pcl::PointCloud<pcl::PointXYZ>::Ptr placed(new pcl::PointCloud<pcl::PointXYZ>);
    for (const Eigen::Vector3f& p : points_) {
      const Eigen::Vector3f q = truth.topLeftCorner<3, 3>() * p + truth.topRightCorner<3, 1>();
      placed->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    }
    if (!placed->empty()) tree_.setInputCloud(placed);
  }
  // In diameters.
  double operator()(const Eigen::Matrix4f& T) const {
    if (points_.empty() || !(diameter_ > 0)) return std::numeric_limits<double>::infinity();
    std::vector<int> index(1);
    std::vector<float> d2(1);
    double sum = 0;
    for (const Eigen::Vector3f& p : points_) {
      const Eigen::Vector3f q = T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>();
      if (tree_.nearestKSearch(pcl::PointXYZ(q.x(), q.y(), q.z()), 1, index, d2) > 0) sum += std::sqrt(d2[0]);
    }
    return sum / static_cast<double>(points_.size()) / diameter_;
  }

 private:
  std::vector<Eigen::Vector3f> points_;
  pcl::KdTreeFLANN<pcl::PointXYZ> tree_;
  double diameter_;
};

constexpr double kRightAddS = 0.1;  // a pose is right within a tenth of the diameter (ADD-S)

struct ViewCount {
  int view = 0;
  int all = 0, right = 0;  // matches
  int agree = 0;           // distinct model keypoints among the right ones, as RANSAC counts a pose
  int first_near = 0;      // rank (from 1) of the first hypothesis near the truth; 0: none
};

struct TargetReport {
  std::string object;
  int target = 0;
  std::string verdict, detail;
  std::vector<ViewCount> views;  // the searching views
  int matches_all = 0, matches_right = 0, views_enough = 0;
  int views_enough_full = 0;  // of those, views whose RANSAC drew all radii.max_hypotheses poses (elsewhere)
  int hypotheses = 0, hypotheses_near = 0, views_near = 0, best_rank = 0, best_rank_view = -1;
  double best_hypothesis_adds = std::numeric_limits<double>::infinity();
  int accepted_near = 0, refused_near = 0;
  int voted = 0, voted_near = 0, voted_accepted_near = 0;  // point-pair voting's poses, after the views'
  std::string refusal;
  bool has_object = false;
  double object_score = 0, object_adds = 0, reported_adds = -1;
  int object_found_by = 0;
  std::string object_fate;
  // Every merged object near the truth: how many searching views found each,
  // most first (views whose instances near the truth merged apart split their votes).
  std::vector<int> near_found_by;
};

std::string fixed(double v, int digits = 2) {
  if (!std::isfinite(v)) return "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// Which of verifyPose's checks refused an instance, with the values.
std::string refusedBy(const VerifiedInstance& c, const AutoRadii& radii) {
  std::string why;
  const auto add = [&why](const std::string& s) { why += (why.empty() ? "" : ", ") + s; };
  const VisibilityCheck& s = c.surface_check;
  const VisibilityCheck& v = c.view_check;
  if (s.visibleFit() < radii.min_visible_fit)
    add("surface fit " + fixed(s.visibleFit(), 3) + "<" + fixed(radii.min_visible_fit, 3));
  if (s.evidence() < radii.min_evidence) add("surface evidence " + fixed(s.evidence(), 3) + "<" + fixed(radii.min_evidence, 3));
  if (v.visibleFit() < radii.min_view_fit) add("view fit " + fixed(v.visibleFit(), 3) + "<" + fixed(radii.min_view_fit, 3));
  if (v.evidence() < radii.min_evidence) add("view evidence " + fixed(v.evidence(), 3) + "<" + fixed(radii.min_evidence, 3));
  if (s.beneath_support > radii.max_beneath_support * s.facing)
    add("beneath support " + std::to_string(s.beneath_support) + "/" + std::to_string(s.facing));
  return why.empty() ? "accepted" : why;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string toJson(const TargetReport& r) {
  std::ostringstream o;
  o << "{\"object\": " << jsonString(r.object) << ", \"target\": " << r.target << ", \"verdict\": " << jsonString(r.verdict)
    << ", \"detail\": " << jsonString(r.detail) << ", \"matches_right\": " << r.matches_right
    << ", \"matches_all\": " << r.matches_all << ", \"views_enough\": " << r.views_enough
    << ", \"views_enough_full\": " << r.views_enough_full
    << ", \"searching_views\": " << r.views.size() << ", \"hypotheses\": " << r.hypotheses
    << ", \"hypotheses_near\": " << r.hypotheses_near << ", \"views_near\": " << r.views_near
    << ", \"best_rank\": " << (r.best_rank > 0 ? std::to_string(r.best_rank) : "null")
    << ", \"best_rank_view\": " << (r.best_rank > 0 ? std::to_string(r.best_rank_view) : "null")
    << ", \"best_hypothesis_adds\": " << jsonNumber(r.best_hypothesis_adds) << ", \"accepted_near\": " << r.accepted_near
    << ", \"refused_near\": " << r.refused_near << ", \"refusal\": " << jsonString(r.refusal)
    << ", \"voted\": " << r.voted << ", \"voted_near\": " << r.voted_near
    << ", \"voted_accepted_near\": " << r.voted_accepted_near;
  if (r.has_object)
    o << ", \"object_score\": " << jsonNumber(r.object_score) << ", \"object_found_by\": " << r.object_found_by
      << ", \"object_fate\": " << jsonString(r.object_fate) << ", \"object_adds\": " << jsonNumber(r.object_adds);
  else
    o << ", \"object_score\": null, \"object_found_by\": null, \"object_fate\": null, \"object_adds\": null";
  o << ", \"near_found_by\": [";
  for (std::size_t k = 0; k < r.near_found_by.size(); ++k) o << (k ? ", " : "") << r.near_found_by[k];
  o << "]";
  o << ", \"reported_adds\": " << (r.reported_adds >= 0 ? jsonNumber(r.reported_adds) : "null") << ", \"per_view\": [";
  for (std::size_t k = 0; k < r.views.size(); ++k) {
    const ViewCount& v = r.views[k];
    o << (k ? ", " : "") << "{\"view\": " << v.view << ", \"all\": " << v.all << ", \"right\": " << v.right
      << ", \"agree\": " << v.agree << ", \"first_near\": " << v.first_near << "}";
  }
  o << "]}";
  return o.str();
}

// "N objects near the truth, found by a, b, ..."
std::string nearObjects(const TargetReport& r) {
  std::string s = std::to_string(r.near_found_by.size()) + (r.near_found_by.size() == 1 ? " object" : " objects") +
                  " near the truth, found by ";
  for (std::size_t k = 0; k < r.near_found_by.size(); ++k) s += (k ? "," : "") + std::to_string(r.near_found_by[k]);
  return s;
}

// How far along the stages a merged object got: the farther, the better.
int progress(ObjectFate fate) {
  switch (fate) {
    case ObjectFate::reported: return 4;
    case ObjectFate::low_score: return 3;
    case ObjectFate::conflict: return 2;
    case ObjectFate::too_few_views: return 1;
    case ObjectFate::unconstrained: return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene_path, json_path;
  std::vector<std::string> prepared_paths;
  std::vector<std::pair<std::string, Eigen::Matrix4f>> truths;
  std::map<std::string, std::string> points_paths;
  std::map<std::string, double> diameters;
  unsigned seed = RobustOptions().seed;
  bool per_view = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--scene") scene_path = value();
    else if (a == "--prepared") prepared_paths.push_back(value());
    else if (a == "--truth") {
      const auto nv = named(value());
      truths.emplace_back(nv.first, parsePose(nv.second));
    } else if (a == "--points") {
      const auto nv = named(value());
      points_paths[nv.first] = nv.second;
    } else if (a == "--diameter") {
      const auto nv = named(value());
      diameters[nv.first] = std::atof(nv.second.c_str());
    } else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--per-view") per_view = true;
    else if (a == "--json") json_path = value();
    else fail("unknown argument " + a + " (see the comment at the top of bench/where_lost.cpp)");
  }
  if (scene_path.empty() || prepared_paths.empty()) fail("--scene and --prepared are needed");

  // The scene as the command line reads it and the recognizer moves it.
  Cloud read;
  double centre[3] = {0, 0, 0};
  std::string why;
  if (!loadPcdFileCentred(scene_path, read, centre, &why)) fail(scene_path + ": " + why);
  Cloud::Ptr scene(new Cloud);
  for (const auto& p : read)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) scene->push_back(p);
  if (scene->empty()) fail(scene_path + ": no finite point");
  scene->sensor_origin_ = read.sensor_origin_;
  const Eigen::Vector3d shift = Eigen::Vector3d(centre[0], centre[1], centre[2]) + moveNearOrigin(*scene);
  const Eigen::Vector3f sensor = scene->sensor_origin_.head<3>();

  std::vector<PreparedObject> objects;
  for (const std::string& path : prepared_paths) {
    try {
      for (PreparedObject& o : readPreparedObjects(path)) objects.push_back(std::move(o));
    } catch (const std::exception& e) {
      fail(path + ": " + e.what());
    }
  }
  for (PreparedObject& o : objects) deriveFromSurface(o);

  // Recognised as the recognizer does: one preparation of the scene for the
  // objects that share its lengths, each object's result traced.
  std::vector<std::pair<const AutoRadii*, std::shared_ptr<const PreparedScene>>> prepared_scenes;
  std::vector<std::shared_ptr<const PreparedScene>> scene_of;
  std::vector<RobustResult> results;
  for (const PreparedObject& object : objects) {
    std::shared_ptr<const PreparedScene> prepared;
    for (const auto& s : prepared_scenes)
      if (sameScenePreparation(*s.first, object.radii)) prepared = s.second;
    if (!prepared) {
      prepared = std::make_shared<const PreparedScene>(prepareScene(scene, sensor, object.radii));
      prepared_scenes.emplace_back(&object.radii, prepared);
    }
    RobustOptions options;
    options.seed = seed;
    options.trace = true;
    results.push_back(recognizePrepared(*prepared, *scene, object, options));
    scene_of.push_back(prepared);
  }
  std::vector<std::vector<char>> kept(results.size());
  for (std::size_t k = 0; k < results.size(); ++k) kept[k].assign(results[k].objects.size(), 0);
  for (const KeptObject& c : keepAcrossObjects(results)) kept[c.result][c.index] = 1;

  // Each true pose in turn: the targets of each name numbered in order.
  std::map<std::string, int> targets_of;
  std::vector<TargetReport> reports;
  for (const auto& truth : truths) {
    std::string name = truth.first;
    const Eigen::Matrix4f& T_given = truth.second;
    if (name.empty()) {
      if (objects.size() != 1) fail("--truth without a NAME= is for a single object");
      name = objects[0].name;
    }
    // The object's parts when its views were split into groups (NAME#1, ...):
    // the one that got farthest stands for the target.
    std::vector<std::size_t> parts;
    for (std::size_t k = 0; k < objects.size(); ++k)
      if (objects[k].name == name || objects[k].name.rfind(name + "#", 0) == 0) parts.push_back(k);
    if (parts.empty()) fail("--truth " + name + ": no such object among the prepared ones");
    const int target = targets_of[name]++;
    TargetReport best_report;
    int best_rank_of_verdict = -1;
    for (const std::size_t k : parts) {
      const PreparedObject& object = objects[k];
      const RobustResult& result = results[k];
      const PreparedScene& prepared = *scene_of[k];
      const AutoRadii& radii = object.radii;
      const RobustTrace& trace = result.trace;
      // The true pose between the frames the recognition ran in.
      Eigen::Matrix4f T = T_given;
      const Eigen::Vector3d t = T_given.topLeftCorner<3, 3>().cast<double>() * object.origin +
                                T_given.topRightCorner<3, 1>().cast<double>() - shift;
      T.topRightCorner<3, 1>() = t.cast<float>();

      std::vector<Eigen::Vector3f> points;
      const auto points_path = points_paths.count(name) ? points_paths[name] : points_paths[""];
      if (!points_path.empty()) {
        Cloud cloud;
        if (!loadPcdFile(points_path, cloud, &why)) fail(points_path + ": " + why);
        for (const auto& p : cloud)
          if (std::isfinite(p.x)) points.push_back((p.getVector3fMap().cast<double>() - object.origin).cast<float>());
      } else if (object.surface.shared_frame && object.surface.cloud) {
        for (const auto& p : *object.surface.cloud) points.push_back(p.getVector3fMap());
      } else {
        for (const PreparedView& v : object.views)
          for (const auto& p : *v.cloud) points.push_back(p.getVector3fMap());
      }
      const double diameter =
          diameters.count(name) ? diameters[name] : diameters.count("") ? diameters[""] : radii.diameter;
      const AddS adds(points, T, diameter);
      const auto near = [&](const Eigen::Matrix4f& pose, double* error = nullptr) {
        const double e = adds(pose);
        if (error) *error = e;
        return e <= kRightAddS || (rotationErrorDegrees(pose, T) <= radii.same_rotation_deg &&
                                   translationError(pose, T) <= radii.same_translation);
      };

      TargetReport r;
      r.object = object.name;
      r.target = target;
      // Matching and sampling, view by view; the candidates verify the
      // hypotheses in the same order.
      const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
      const Eigen::Vector3f tt = T.topRightCorner<3, 1>();
      const double inlier2 = radii.inlier_distance * radii.inlier_distance;
      std::size_t candidate = 0;
      const VerifiedInstance* telling = nullptr;  // the refused instance that says most of why
      bool telling_from_near = false;
      for (std::size_t v = 0; v < trace.searching.size(); ++v) {
        if (!trace.searching[v]) continue;
        const PreparedView& view = object.views[v];
        ViewCount c;
        c.view = static_cast<int>(v);
        for (const Match& m : trace.matches[v]) {
          ++c.all;
          const Eigen::Vector3f p = R * (*view.cloud)[static_cast<std::size_t>(m.model)].getVector3fMap() + tt;
          if ((p - (*prepared.cloud)[static_cast<std::size_t>(m.scene)].getVector3fMap()).squaredNorm() <= inlier2)
            ++c.right;
        }
        c.agree = supportAt(prepared, view, distinctPlaces(prepared, trace.matches[v], radii.pair_tolerance), T, radii)
                      .inliers;
        r.matches_all += c.all;
        r.matches_right += c.right;
        const auto& hypotheses = trace.hypotheses[v];
        if (c.agree >= radii.min_match_inliers) {
          ++r.views_enough;
          if (static_cast<int>(hypotheses.size()) >= radii.max_hypotheses) ++r.views_enough_full;
        }
        for (std::size_t i = 0; i < hypotheses.size(); ++i, ++candidate) {
          ++r.hypotheses;
          double e = 0;
          const bool raw_near = near(hypotheses[i].T_scene_model, &e);
          r.best_hypothesis_adds = std::min(r.best_hypothesis_adds, e);
          if (raw_near) {
            ++r.hypotheses_near;
            if (c.first_near == 0) c.first_near = static_cast<int>(i) + 1;
          }
          if (candidate >= result.candidates.size()) fail("the trace and the candidates disagree");
          const VerifiedInstance& vi = result.candidates[candidate];
          const bool refined_near = near(vi.T_scene_model);
          if (vi.accepted && refined_near) {
            ++r.accepted_near;
          } else if (raw_near || refined_near) {
            ++r.refused_near;
            // A refused pose that came from a hypothesis near the truth says
            // most; among those, the best scored.
            if (!telling || (raw_near && !telling_from_near) ||
                (raw_near == telling_from_near && vi.score > telling->score))
              telling = &vi, telling_from_near = raw_near;
          }
        }
        if (c.first_near > 0) {
          ++r.views_near;
          if (r.best_rank == 0 || c.first_near < r.best_rank) r.best_rank = c.first_near, r.best_rank_view = c.view;
        }
        r.views.push_back(c);
      }
      // Then the poses of point-pair voting over the whole surface.
      for (; candidate < result.candidates.size(); ++candidate) {
        const VerifiedInstance& vi = result.candidates[candidate];
        if (vi.votes <= 0) fail("the trace and the candidates disagree");
        ++r.voted;
        if (!near(vi.T_scene_model)) continue;
        ++r.voted_near;
        if (vi.accepted) ++r.voted_accepted_near;
      }
      if (telling) {
        const std::string checks = refusedBy(*telling, radii);
        if (checks == "accepted") {
          double e = 0;
          near(telling->T_scene_model, &e);
          r.refusal = "view " + std::to_string(telling->view) + ": refinement moved it off (ADD-S " + fixed(e) + ")";
        } else {
          r.refusal = "view " + std::to_string(telling->view) + ": " + checks;
        }
      }

      // The merged object near the truth that got farthest; the reported
      // ones come in the order of the result's objects.
      const RobustTrace::Merged* merged = nullptr;
      int merged_reported = -1;
      double merged_adds = 0;
      int reported_index = 0;
      for (const RobustTrace::Merged& m : trace.merged) {
        const int index = m.fate == ObjectFate::reported ? reported_index++ : -1;
        double e = 0;
        if (!near(m.object.T_scene_model, &e)) continue;
        r.near_found_by.push_back(static_cast<int>(m.object.views.size()));
        if (!merged || progress(m.fate) > progress(merged->fate) ||
            (m.fate == merged->fate && m.object.score > merged->object.score))
          merged = &m, merged_reported = index, merged_adds = e;
      }
      std::sort(r.near_found_by.rbegin(), r.near_found_by.rend());
      if (merged) {
        r.has_object = true;
        r.object_score = merged->object.score;
        r.object_found_by = static_cast<int>(merged->object.views.size());
        r.object_fate = fateName(merged->fate);
        r.object_adds = merged_adds;
      }
      // Found: a reported object, kept beside the other kinds, right by ADD-S.
      bool found = false, found_but_pushed = false;
      for (std::size_t i = 0; i < result.objects.size(); ++i) {
        const double e = adds(result.objects[i].T_scene_model);
        if (static_cast<int>(i) == merged_reported) r.reported_adds = e;
        if (e > kRightAddS) continue;
        (kept[k][i] ? found : found_but_pushed) = true;
      }

      int stage = 0;  // how far the target got, for choosing among parts
      if (found) {
        r.verdict = "found", stage = 9;
      } else if (merged) {
        stage = 5 + progress(merged->fate) / 2;
        switch (merged->fate) {
          case ObjectFate::reported:
            if (found_but_pushed) {
              r.verdict = "lost at conflicts", r.detail = "an object of another kind stands in its place";
            } else {
              r.verdict = "lost at accuracy", r.detail = "the final alignment moved it off (ADD-S " + fixed(r.reported_adds) + ")";
            }
            break;
          case ObjectFate::low_score:
            r.verdict = "lost at score", r.detail = "score " + fixed(merged->object.score) + " < " + fixed(kDefaultMinObjectScore);
            break;
          case ObjectFate::conflict:
            r.verdict = "lost at conflicts", r.detail = "a better-scored object of its kind stands in its place";
            break;
          case ObjectFate::too_few_views:
            r.verdict = "lost at conflicts", r.detail = "found by too few views to stand";
            break;
          case ObjectFate::unconstrained:
            r.verdict = "lost at conflicts", r.detail = "its fit leaves a motion free and too few views agree on it";
            break;
        }
      } else if (r.accepted_near > 0) {
        r.verdict = "lost at merging", r.detail = "accepted near the truth but merged into an object elsewhere", stage = 4;
      } else if (r.hypotheses_near > 0 || r.refused_near > 0) {
        r.verdict = "lost at verification", r.detail = r.refusal, stage = 3;
      } else if (r.views_enough > 0) {
        r.verdict = "lost at sampling",
        r.detail = std::to_string(r.views_enough) + " views with enough right matches, no pose near the truth; " +
                   std::to_string(r.views_enough_full) + " of them drew all " + std::to_string(radii.max_hypotheses) +
                   " poses elsewhere",
        stage = 2;
      } else {
        r.verdict = "lost at matching", r.detail = "no searching view has " + std::to_string(radii.min_match_inliers) +
                                                   " right matches that agree",
        stage = 1;
      }
      if (stage > best_rank_of_verdict) best_report = r, best_rank_of_verdict = stage;
    }
    reports.push_back(best_report);
  }

  for (const TargetReport& r : reports) {
    std::printf("%s #%d: %s%s%s | matches right %d/%d, views with enough %d/%zu | near hypotheses %d/%d in %d views, "
                "first at rank %s | verified near: %d accepted, %d refused%s%s | voted near %d/%d, %d accepted | object: %s\n",
                r.object.c_str(), r.target, r.verdict.c_str(), r.detail.empty() ? "" : " (", 
                r.detail.empty() ? "" : (r.detail + ")").c_str(), r.matches_right, r.matches_all, r.views_enough,
                r.views.size(), r.hypotheses_near, r.hypotheses, r.views_near,
                r.best_rank > 0 ? (std::to_string(r.best_rank) + " (view " + std::to_string(r.best_rank_view) + ")").c_str()
                                : "-",
                r.accepted_near, r.refused_near, r.refusal.empty() ? "" : "; ", r.refusal.c_str(), r.voted_near,
                r.voted, r.voted_accepted_near, r.has_object ? ("score " + fixed(r.object_score) + ", found by " + std::to_string(r.object_found_by) +
                                ", " + r.object_fate + ", ADD-S " + fixed(r.object_adds) + "; " + nearObjects(r))
                                   .c_str()
                             : "-");
    if (per_view)
      for (const ViewCount& v : r.views)
        std::printf("  view %2d: matches right %4d/%5d, agreeing keypoints %3d, first near hypothesis %s\n", v.view,
                    v.right, v.all, v.agree, v.first_near > 0 ? std::to_string(v.first_near).c_str() : "-");
  }
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << "{\"targets\": [\n";
    for (std::size_t k = 0; k < reports.size(); ++k) out << (k ? ",\n" : "") << toJson(reports[k]);
    out << "\n]}\n";
    if (!out) fail(json_path + ": cannot be written");
  }
  return 0;
}
