// Pose voting with point pair features: an asymmetric part (a block with a
// post standing off-centre on it) on a table among boxes, a sphere and a
// cylinder, seen by a depth camera at the origin.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/depth_camera.h"
#include "common/mesh.h"
#include "common/model_views.h"
#include "common/primitives.h"
#include "common/ray_caster.h"
#include "robust/hypotheses/point_pair_voting.h"
#include "robust/recognition.h"
#include "robust/scene/preparation.h"
#include "robust/verification/verification.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using NormalCloud = pcl::PointCloud<pcl::PointNormal>;

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return T;
}

Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double degrees) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
  return T;
}

// The part: an 8 x 5 x 3 cm block (centred on its frame's origin) with a post
// 3 cm across and 4 cm tall standing on its top, off both of its axes, so no
// rotation maps it onto itself. About 11.7 cm across.
Mesh partMesh() {
  Mesh m = makeBox(0.08, 0.05, 0.03);
  appendMesh(m, transformedMesh(makeCylinder(0.015, 0.04), translation(0.02, 0.01, 0.035)));
  return m;
}

// Where the parts stand on the table (world frame, z up, the table's top at
// z = 0): one upright and turned, one lying on its side with the post
// pointing sideways.
Eigen::Matrix4d uprightPart() { return translation(0.02, 0.05, 0.015) * rotation(Eigen::Vector3d::UnitZ(), 37); }
Eigen::Matrix4d lyingPart() {
  return translation(-0.13, -0.02, 0.025) * rotation(Eigen::Vector3d::UnitZ(), -110) *
         rotation(Eigen::Vector3d::UnitX(), -90);
}

// The table (`half` metres either way of the origin), a wall behind it, and
// things on it that are not the part: two boxes (one as tall as the part's
// block is wide), a sphere, a cylinder.
Mesh clutter(double half, double wall) {
  Mesh m = transformedMesh(makeBox(2 * half, 2 * half, 0.02), translation(0, 0, -0.01));
  appendMesh(m, transformedMesh(makeBox(2 * half, 0.02, wall), translation(0, half + 0.01, wall / 2)));
  appendMesh(m, transformedMesh(makeBox(0.06, 0.04, 0.1), translation(0.15, -0.08, 0.05) *
                                                              rotation(Eigen::Vector3d::UnitZ(), 20)));
  appendMesh(m, transformedMesh(makeBox(0.1, 0.07, 0.05), translation(-0.04, -0.14, 0.025) *
                                                             rotation(Eigen::Vector3d::UnitZ(), -35)));
  appendMesh(m, transformedMesh(makeSphere(0.04), translation(0.16, 0.12, 0.04)));
  appendMesh(m, transformedMesh(makeCylinder(0.03, 0.08), translation(-0.1, 0.17, 0.04)));
  return m;
}

// A camera above the table's front edge looking at its middle.
DepthCamera tableCamera(int width, int height, double focal, double back) {
  DepthCamera camera;
  camera.pose = lookAt(Eigen::Vector3d(0, -back, back), Eigen::Vector3d(0, 0.02, 0), Eigen::Vector3d::UnitZ());
  camera.focal = focal;
  camera.width = width;
  camera.height = height;
  return camera;
}

// What the camera sees, in its own frame (the sensor at the origin).
Cloud::Ptr depthFrame(const Mesh& world, const DepthCamera& camera) {
  const RayCaster caster(world);
  const Eigen::Isometry3d to_camera = camera.pose.inverse();
  Cloud::Ptr out(new Cloud);
  for (const DepthSample& s : renderDepth(caster, camera, 5.0)) {
    const Eigen::Vector3f p = (to_camera * s.hit.point).cast<float>();
    out->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  }
  return out;
}

struct Object {
  viewmatch::AutoRadii radii;
  NormalCloud::Ptr surface;  // whole, object frame, outward normals
};

// The object as the library prepares it: its surface from 12 rendered views.
const Object& part() {
  static const Object object = [] {
    const Mesh mesh = partMesh();
    ViewOptions options;
    options.spacing = meshDiameter(mesh) / 100;
    options.distance = 3 * meshDiameter(mesh);
    std::vector<viewmatch::ModelViewInput> inputs;
    for (const auto& rendered : renderModelViews(mesh, planViews(mesh, options), 12)) {
      Cloud::Ptr points(new Cloud);
      for (const auto& p : rendered) points->push_back(pcl::PointXYZ(p.x, p.y, p.z));
      inputs.push_back({points, Eigen::Vector3f(rendered[0].vp_x, rendered[0].vp_y, rendered[0].vp_z)});
    }
    Object o;
    o.radii = viewmatch::deriveAutoRadii(inputs);
    std::vector<viewmatch::PreparedView> views;
    for (const auto& v : inputs) views.push_back(viewmatch::prepareView(v.points, v.viewpoint, o.radii));
    o.surface = viewmatch::buildObjectSurface(views, o.radii).cloud;
    if (!o.surface) o.surface.reset(new NormalCloud);  // the tests then fail, not crash
    return o;
  }();
  return object;
}

const viewmatch::PairVotingModel& partModel() {
  static const viewmatch::PairVotingModel model =
      viewmatch::buildPairVotingModel(*part().surface, viewmatch::pairVotingParams(part().radii));
  return model;
}

// A scene as votePoses is given it: reduced to the leaf, normals towards the sensor.
NormalCloud::Ptr reducedScene(const Cloud& frame) {
  const viewmatch::AutoRadii& radii = part().radii;
  return viewmatch::withNormals(viewmatch::voxelReduce(frame, radii.leaf), Eigen::Vector3f::Zero(),
                                radii.normal_radius);
}

struct Scene {
  NormalCloud::Ptr cloud;
  std::vector<Eigen::Matrix4f> truth;  // T_scene_model of each part in it
};

// The small table (40 cm) seen by a 320 x 240 camera, with the parts at `placed`.
Scene tableScene(const std::vector<Eigen::Matrix4d>& placed) {
  const DepthCamera camera = tableCamera(320, 240, 262, 0.4);
  Mesh world = clutter(0.2, 0.3);
  Scene scene;
  for (const Eigen::Matrix4d& T : placed) {
    appendMesh(world, transformedMesh(partMesh(), T));
    scene.truth.push_back((camera.pose.inverse().matrix() * T).cast<float>());
  }
  scene.cloud = reducedScene(*depthFrame(world, camera));
  return scene;
}

const Scene& oneInstance() {
  static const Scene s = tableScene({uprightPart()});
  return s;
}

// A whole 640 x 480 frame of a wider table with the part upright on it.
const Scene& wholeFrame() {
  static const Scene s = [] {
    const DepthCamera camera = tableCamera(640, 480, 525, 0.55);
    Mesh world = clutter(0.25, 0.15);
    appendMesh(world, transformedMesh(partMesh(), uprightPart()));
    Scene out;
    out.truth.push_back((camera.pose.inverse().matrix() * uprightPart()).cast<float>());
    out.cloud = reducedScene(*depthFrame(world, camera));
    return out;
  }();
  return s;
}

// The model points' mean distance between two poses (ADD).
double meanDistance(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b) {
  const NormalCloud& model = *part().surface;
  double sum = 0;
  for (const auto& p : model) {
    const Eigen::Vector4f q(p.x, p.y, p.z, 1.0f);
    sum += ((a * q) - (b * q)).head<3>().norm();
  }
  return model.empty() ? std::numeric_limits<double>::infinity() : sum / static_cast<double>(model.size());
}

double rotationDegrees(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b) {
  const Eigen::Matrix3f R = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return std::acos(std::max(-1.0f, std::min(1.0f, 0.5f * (R.trace() - 1.0f)))) * 180.0 / M_PI;
}

std::vector<viewmatch::VotedPose> vote(const NormalCloud& scene) {
  return viewmatch::votePoses(partModel(), scene, viewmatch::pairVotingParams(part().radii));
}

// Index of the first pose within ADD of 10 % of the diameter of `truth`, or -1.
int firstMatching(const std::vector<viewmatch::VotedPose>& poses, const Eigen::Matrix4f& truth) {
  for (std::size_t k = 0; k < poses.size(); ++k)
    if (meanDistance(poses[k].T_scene_model, truth) < 0.1 * part().radii.diameter) return static_cast<int>(k);
  return -1;
}

bool samePoses(const std::vector<viewmatch::VotedPose>& a, const std::vector<viewmatch::VotedPose>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].T_scene_model != b[k].T_scene_model || a[k].votes != b[k].votes || a[k].cluster_size != b[k].cluster_size)
      return false;
  return true;
}

}  // namespace

// Sampling keeps one point per cell and direction: points of one cell whose
// normals agree are averaged, an edge's two faces stay apart, and unusable
// points are dropped.
TEST(PointPairVoting, SamplingKeepsClearlyDifferentNormalsApart) {
  const auto point = [](float x, float nx, float nz) {
    pcl::PointNormal p;
    p.x = x, p.y = 0.002f, p.z = 0.003f, p.normal_x = nx, p.normal_y = 0, p.normal_z = nz, p.curvature = 0;
    return p;
  };
  const float tilt = static_cast<float>(std::sin(10.0 * M_PI / 180.0));
  const float upright = static_cast<float>(std::cos(10.0 * M_PI / 180.0));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<pcl::PointNormal> points;
    std::vector<float> x, nx;  // of each point kept, in order
  };
  const Case cases[] = {
      {"normals 10 degrees apart in one cell", {point(0.002f, 0, 1), point(0.004f, tilt, upright)}, {0.003f},
       {static_cast<float>(std::sin(5.0 * M_PI / 180.0))}},
      {"an edge's two faces in one cell", {point(0.002f, 0, 1), point(0.004f, 1, 0)}, {0.002f, 0.004f}, {0, 1}},
      {"one normal in two cells", {point(0.012f, 0, 1), point(0.004f, 0, 1)}, {0.004f, 0.012f}, {0, 0}},
      {"unusable points", {point(0.002f, 0, 0), point(0.004f, nan, 1), point(nan, 0, 1), point(0.006f, 0, 2)}, {0.006f},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalCloud cloud;
    for (const auto& p : c.points) cloud.push_back(p);
    const NormalCloud kept = viewmatch::sampleByNormals(cloud, 0.01, 30);
    ASSERT_EQ(kept.size(), c.x.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      EXPECT_NEAR(kept[k].x, c.x[k], 1e-6f);
      EXPECT_NEAR(kept[k].normal_x, c.nx[k], 1e-5f);
      EXPECT_NEAR(kept[k].getNormalVector3fMap().norm(), 1.0f, 1e-5f);
    }
  }
}

// The model's own whole surface moved by a pose: the best pose is that pose,
// whichever way the normals turn (a local frame turns a normal onto +x, and a
// normal along -x needs the half turn).
TEST(PointPairVoting, FindsTheWholeSurfaceAtAnyPose) {
  const double diameter = part().radii.diameter;
  const Eigen::Matrix4d poses[] = {
      Eigen::Matrix4d::Identity(),
      rotation(Eigen::Vector3d::UnitZ(), 180),
      translation(0.3, -0.2, 0.9) * rotation(Eigen::Vector3d(1, 2, 3), 123),
      translation(-1.5, 0.4, 2.0) * rotation(Eigen::Vector3d(-2, 1, 0.5), -71),
  };
  for (const Eigen::Matrix4d& pose : poses) {
    const Eigen::Matrix4f T = pose.cast<float>();
    SCOPED_TRACE(::testing::Message() << "pose\n" << T);
    NormalCloud moved;
    for (const auto& p : *part().surface) {
      pcl::PointNormal q = p;
      q.getVector3fMap() = T.topLeftCorner<3, 3>() * p.getVector3fMap() + T.topRightCorner<3, 1>();
      q.getNormalVector3fMap() = T.topLeftCorner<3, 3>() * p.getNormalVector3fMap();
      moved.push_back(q);
    }
    const auto found = vote(moved);
    ASSERT_FALSE(found.empty());
    EXPECT_LT(meanDistance(found[0].T_scene_model, T), 0.03 * diameter);
    EXPECT_LT(rotationDegrees(found[0].T_scene_model, T), 3.0);
  }
}

// The part among clutter, seen from one side, as it is and with the reduced
// points moved along their normals by 0.3 leaf (normals estimated again):
// the best pose is the part's. The same scene gives the same poses.
TEST(PointPairVoting, TheBestPoseIsThePartsOnAClutteredTable) {
  const viewmatch::AutoRadii& radii = part().radii;
  struct Case {
    const char* name;
    NormalCloud::Ptr cloud;
  };
  std::vector<Case> cases{{"as seen", oneInstance().cloud}};
  {
    std::mt19937 rng(7);
    std::normal_distribution<float> jitter(0.0f, static_cast<float>(0.3 * radii.leaf));
    Cloud::Ptr moved(new Cloud);
    for (const auto& p : *oneInstance().cloud) {
      const Eigen::Vector3f q = p.getVector3fMap() + jitter(rng) * p.getNormalVector3fMap();
      moved->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    }
    cases.push_back({"noise of 0.3 leaf along the normals",
                     viewmatch::withNormals(moved, Eigen::Vector3f::Zero(), radii.normal_radius)});
  }
  const Eigen::Matrix4f truth = oneInstance().truth[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = vote(*c.cloud);
    ASSERT_FALSE(found.empty());
    const double add = meanDistance(found[0].T_scene_model, truth);
    std::printf("[ %s ] %zu scene points, best pose %d votes (%d poses), ADD %.1f%% of the diameter, %.1f degrees; "
                "next %d votes\n",
                c.name, c.cloud->size(), found[0].votes, found[0].cluster_size, 100.0 * add / radii.diameter,
                rotationDegrees(found[0].T_scene_model, truth), found.size() > 1 ? found[1].votes : 0);
    EXPECT_LT(add, 0.1 * radii.diameter);
    EXPECT_LT(rotationDegrees(found[0].T_scene_model, truth), 5.0);
    EXPECT_TRUE(samePoses(found, vote(*c.cloud)));
  }
}

// Two parts, one upright and one lying on its side: both are among the three
// best poses.
TEST(PointPairVoting, BothPartsAreAmongTheBestPoses) {
  const Scene scene = tableScene({uprightPart(), lyingPart()});
  const auto found = vote(*scene.cloud);
  for (std::size_t k = 0; k < scene.truth.size(); ++k) {
    const int at = firstMatching(found, scene.truth[k]);
    std::printf("[ two parts ] part %zu is pose %d\n", k, at);
    EXPECT_GE(at, 0) << "part " << k;
    EXPECT_LT(at, 3) << "part " << k;
  }
}

// Without the part, the table and its clutter give no pose two thirds of the
// part's votes. (The clutter is hard on purpose: the tall box matches the
// part's block face for face and gets about half of the part's votes.)
TEST(PointPairVoting, ClutterAloneGetsFarFewerVotesThanThePart) {
  const auto with_part = vote(*oneInstance().cloud);
  ASSERT_FALSE(with_part.empty());
  ASSERT_EQ(firstMatching(with_part, oneInstance().truth[0]), 0);
  const auto clutter_only = vote(*tableScene({}).cloud);
  const int best_clutter = clutter_only.empty() ? 0 : clutter_only[0].votes;
  std::printf("[ clutter ] part %d votes, clutter alone at most %d (%.2f)\n", with_part[0].votes, best_clutter,
              static_cast<double>(best_clutter) / with_part[0].votes);
  EXPECT_LT(3 * best_clutter, 2 * with_part[0].votes);
}

// Nothing to pair gives no pose; points without a usable position or normal
// are skipped (the poses are those of the scene without them); a model built
// with another quantisation is refused.
TEST(PointPairVoting, DegenerateInputGivesNoPosesAndUnusablePointsAreSkipped) {
  const viewmatch::PairVotingParams params = viewmatch::pairVotingParams(part().radii);
  const auto point = [](float x, float y, float z, float nx, float ny, float nz) {
    pcl::PointNormal p;
    p.x = x, p.y = y, p.z = z, p.normal_x = nx, p.normal_y = ny, p.normal_z = nz, p.curvature = 0;
    return p;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  NormalCloud unusable;
  unusable.push_back(point(0.01f, 0, 0.5f, 0, 0, 0));
  unusable.push_back(point(0.02f, 0, 0.5f, nan, 0, -1));
  unusable.push_back(point(0.03f, 0, 0.5f, 0, inf, -1));
  unusable.push_back(point(nan, 0, 0.5f, 0, 0, -1));
  unusable.push_back(point(0.04f, inf, 0.5f, 0, 0, -1));
  NormalCloud one;
  one.push_back(point(0, 0, 0.5f, 0, 0, -1));
  NormalCloud one_and_unusable = one;
  one_and_unusable += unusable;
  const NormalCloud empty;
  struct Case {
    const char* name;
    const NormalCloud* model;
    const NormalCloud* scene;
  };
  const Case cases[] = {
      {"empty scene", part().surface.get(), &empty},
      {"one scene point", part().surface.get(), &one},
      {"one usable scene point", part().surface.get(), &one_and_unusable},
      {"no usable scene point", part().surface.get(), &unusable},
      {"empty model", &empty, oneInstance().cloud.get()},
      {"one model point", &one, oneInstance().cloud.get()},
      {"no usable model point", &unusable, oneInstance().cloud.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const viewmatch::PairVotingModel model = viewmatch::buildPairVotingModel(*c.model, params);
    EXPECT_TRUE(viewmatch::votePoses(model, *c.scene, params).empty());
  }
  NormalCloud spoiled = *oneInstance().cloud;
  for (std::size_t k = 0; k < unusable.size(); ++k)
    spoiled.insert(spoiled.begin() + static_cast<long>(k * spoiled.size() / unusable.size()), unusable[k]);
  EXPECT_TRUE(samePoses(vote(spoiled), vote(*oneInstance().cloud)));

  viewmatch::PairVotingParams other = params;
  other.distance_step *= 1.5;
  EXPECT_THROW(viewmatch::votePoses(partModel(), *oneInstance().cloud, other), std::invalid_argument);
}

// A whole 640 x 480 frame of a wider table: the part is still the best pose.
// Logs what building the model and voting take.
TEST(PointPairVoting, FindsThePartInAWholeDepthFrame) {
  const Scene& frame = wholeFrame();
  const Eigen::Matrix4f& truth = frame.truth[0];
  const NormalCloud::Ptr scene = frame.cloud;
  const viewmatch::PairVotingParams params = viewmatch::pairVotingParams(part().radii);
  // The thread's processor time: the machine may be busy with other work.
  const auto seconds = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const double t0 = seconds();
  const viewmatch::PairVotingModel model = viewmatch::buildPairVotingModel(*part().surface, params);
  const double t1 = seconds();
  const auto found = viewmatch::votePoses(model, *scene, params);
  const double t2 = seconds();
  std::printf("[ speed ] leaf %.1f mm, diameter %.1f mm; model %zu points (%zu sampled, %zu pairs) built in %.3f s; "
              "scene %zu points: votePoses %.3f s\n",
              1e3 * part().radii.leaf, 1e3 * part().radii.diameter, part().surface->size(), model.points.size(),
              model.entries.size(), t1 - t0, scene->size(), t2 - t1);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(firstMatching(found, truth), 0);
}

// A depth frame is mostly table. With the support plane's points left out of
// the voting scene, none of the references falls on it, a capped budget of
// references lies two to three times as densely on the part and the clutter,
// and the part is still the best pose.
TEST(PointPairVoting, LeavingTheSupportPlaneOutKeepsThePartWithDenserReferences) {
  const Scene& frame = wholeFrame();
  const Eigen::Matrix4f& truth = frame.truth[0];
  const NormalCloud::Ptr scene = frame.cloud;
  const viewmatch::AutoRadii& radii = part().radii;
  const viewmatch::SupportPlane table = viewmatch::findSupportPlane(
      *scene, Eigen::Vector3f::Zero(), radii.leaf, radii.support_min_share, radii.support_max_beneath);
  ASSERT_TRUE(table.found);
  const NormalCloud off = viewmatch::offPlane(*scene, table);
  EXPECT_LT(off.size(), scene->size() / 2);
  EXPECT_GT(off.size(), scene->size() / 20);
  for (const auto& p : off.points) ASSERT_GT(std::fabs(table.signedDistance(p.getVector3fMap())), table.tolerance);

  viewmatch::PairVotingParams params = viewmatch::pairVotingParams(radii);
  params.max_references = 300;
  const viewmatch::PairVotingScene whole = viewmatch::preparePairVotingScene(*scene, params);
  const viewmatch::PairVotingScene thinned = viewmatch::preparePairVotingScene(off, params);
  ASSERT_GT(thinned.references, 100);
  EXPECT_LE(2 * thinned.stride, whole.stride) << thinned.stride << " against " << whole.stride;
  const auto found = viewmatch::votePoses(partModel(), off, params);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(firstMatching(found, truth), 0);

  // Without a plane, nothing is left out.
  EXPECT_EQ(viewmatch::offPlane(*scene, viewmatch::SupportPlane{}).size(), scene->size());
}

// A cap on the references thins them evenly: with a quarter of them the part
// is still among the three best poses, and its votes, scaled back to the full
// stride's, are of the same size as without the cap.
TEST(PointPairVoting, CappedReferencesKeepThePoseAndTheVotesScale) {
  const Scene& scene = oneInstance();
  viewmatch::PairVotingParams params = viewmatch::pairVotingParams(part().radii);
  params.max_references = 0;
  const auto all = viewmatch::votePoses(partModel(), *scene.cloud, params);
  ASSERT_FALSE(all.empty());
  const int references = static_cast<int>(
      viewmatch::sampleByNormals(*scene.cloud, params.sampling_step, params.sampling_normal_deg).size()) /
      params.reference_stride;
  ASSERT_GT(references, 100);
  params.max_references = references / 4;
  const auto capped = viewmatch::votePoses(partModel(), *scene.cloud, params);
  ASSERT_FALSE(capped.empty());
  const int k = firstMatching(capped, scene.truth[0]);
  ASSERT_GE(k, 0);
  EXPECT_LE(k, 2);
  const int j = firstMatching(all, scene.truth[0]);
  ASSERT_GE(j, 0);
  EXPECT_GT(capped[k].votes, all[j].votes / 3);
  EXPECT_LT(capped[k].votes, all[j].votes * 3);
  EXPECT_LT(capped[k].cluster_size, all[j].cluster_size);
}

// Voting in parts, as the search shares it between threads: the references
// split in ranges of any sizes, their poses joined in order, cluster into
// exactly what voting in one piece gives, capped references or not.
TEST(PointPairVoting, ReferencesVotedInRangesGiveTheSamePoses) {
  const Scene& scene = oneInstance();
  for (const int cap : {0, 300}) {
    viewmatch::PairVotingParams params = viewmatch::pairVotingParams(part().radii);
    params.max_references = cap;
    const auto whole = viewmatch::votePoses(partModel(), *scene.cloud, params);
    ASSERT_FALSE(whole.empty()) << "cap " << cap;
    const viewmatch::PairVotingScene voting_scene = viewmatch::preparePairVotingScene(*scene.cloud, params);
    const int refs = voting_scene.references;
    ASSERT_GT(refs, 10) << "cap " << cap;
    for (const std::vector<int>& cuts : {std::vector<int>{0, refs}, std::vector<int>{0, 1, refs / 3, refs - 1, refs},
                                         std::vector<int>{0, refs / 2, refs / 2, refs + 5}}) {
      std::vector<viewmatch::ReferencePose> joined;
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const auto part_poses = viewmatch::voteFromReferences(partModel(), voting_scene, params, cuts[c], cuts[c + 1]);
        joined.insert(joined.end(), part_poses.begin(), part_poses.end());
      }
      EXPECT_TRUE(samePoses(viewmatch::clusterReferencePoses(partModel(), voting_scene, params, joined), whole))
          << "cap " << cap << ", " << cuts.size() - 1 << " ranges";
    }
  }
}
