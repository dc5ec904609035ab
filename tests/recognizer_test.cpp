// The library's front door: objects prepared once, several objects per
// scene, many scenes and threads, and the refusals of input it cannot use.
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <pcl/common/centroid.h>
#include <pcl/common/transforms.h>

#include <viewmatch/classic/poses.h>
#include <viewmatch/classic/stages.h>
#include <viewmatch/io/model_io.h>
#include <viewmatch/robust/recognizer.h>

#include "common/model_views.h"
#include "common/primitives.h"
#include "robust/scene/workspace.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

using viewmatch::Cloud;

constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

const Eigen::Matrix4f kBumpyPose = firstPatchPose();
const Eigen::Matrix4f kOtherPose = secondPatchPose();

Cloud::Ptr shared(const Cloud& cloud) { return Cloud::Ptr(new Cloud(cloud)); }

// Two views of a surface in one frame: the whole, and the whole without a
// corner seen from aside.
std::vector<viewmatch::ModelView> viewsOf(const Cloud& surface, const std::string& prefix) {
  Cloud cut;
  for (const auto& p : surface)
    if (p.x + p.y < 0.04f) cut.push_back(p);
  viewmatch::ModelView whole, part;
  whole.name = prefix + "0";
  whole.points = shared(surface);
  whole.viewpoint = Eigen::Vector3f(0, 0, 0.5f);
  part.name = prefix + "1";
  part.points = shared(cut);
  part.viewpoint = Eigen::Vector3f(0.05f, 0, 0.5f);
  return {whole, part};
}

// One bumpy surface and one other surface, each at its pose, seen from the origin.
Cloud twoKindsScene() {
  Cloud scene, moved;
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), moved, kBumpyPose);
  scene += moved;
  pcl::transformPointCloud(otherSurface(kHalf, kSpacing), moved, kOtherPose);
  scene += moved;
  return scene;
}

std::vector<viewmatch::ObjectViews> twoKinds() {
  return {{"bumpy", viewsOf(bumpySurface(kHalf, kSpacing), "b")}, {"other", viewsOf(otherSurface(kHalf, kSpacing), "o")}};
}

bool posedAt(const viewmatch::FoundObject& object, const Eigen::Matrix4f& truth) {
  return viewmatch::rotationErrorDegrees(object.T_scene_model, truth) < 2.0 &&
         viewmatch::translationError(object.T_scene_model, truth) < 0.002;
}

// Everything a caller reads, compared exactly.
void expectSame(const viewmatch::Recognition& a, const viewmatch::Recognition& b) {
  ASSERT_EQ(a.objects.size(), b.objects.size());
  for (std::size_t k = 0; k < a.objects.size(); ++k) {
    EXPECT_EQ(a.objects[k].name, b.objects[k].name);
    EXPECT_EQ(a.objects[k].T_scene_model, b.objects[k].T_scene_model);
    EXPECT_EQ(a.objects[k].score, b.objects[k].score);
    EXPECT_EQ(a.objects[k].found_by, b.objects[k].found_by);
    EXPECT_EQ(a.objects[k].reported_by, b.objects[k].reported_by);
  }
  ASSERT_EQ(a.reports.size(), b.reports.size());
  for (std::size_t k = 0; k < a.reports.size(); ++k) {
    ASSERT_EQ(a.reports[k].views.size(), b.reports[k].views.size());
    for (std::size_t v = 0; v < a.reports[k].views.size(); ++v) {
      const auto& x = a.reports[k].views[v].instances;
      const auto& y = b.reports[k].views[v].instances;
      ASSERT_EQ(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].T_scene_model, y[i].T_scene_model);
        EXPECT_EQ(x[i].object, y[i].object);
      }
    }
  }
}

TEST(Recognizer, FindsTwoDifferentObjectsInOneSceneEachNamedAndPosed) {
  const viewmatch::Recognizer recognizer(twoKinds());
  EXPECT_EQ(recognizer.objectNames(), (std::vector<std::string>{"bumpy", "other"}));
  EXPECT_EQ(recognizer.viewCount(), 4u);
  const viewmatch::Recognition found = recognizer.recognize(twoKindsScene());
  ASSERT_EQ(found.objects.size(), 2u);
  for (const viewmatch::FoundObject& object : found.objects) {
    ASSERT_TRUE(object.name == "bumpy" || object.name == "other") << object.name;
    EXPECT_TRUE(posedAt(object, object.name == "bumpy" ? kBumpyPose : kOtherPose)) << object.name << "\n"
                                                                                  << object.T_scene_model;
    EXPECT_GE(object.score, 0.7);
    EXPECT_FALSE(object.found_by.empty());
    EXPECT_EQ(found.reports[static_cast<std::size_t>(object.object)].name, object.name);
  }
  // Every view's instance names the object it stands for, and is of that kind.
  for (const viewmatch::ObjectReport& report : found.reports) {
    ASSERT_EQ(report.views.size(), 2u);
    for (const viewmatch::ViewReport& view : report.views)
      for (const viewmatch::ViewInstance& instance : view.instances) {
        ASSERT_GE(instance.object, 0);
        EXPECT_EQ(found.objects[static_cast<std::size_t>(instance.object)].name, report.name);
      }
  }
}

// The bumpy surface's views scaled by `factor` (points and viewpoints), as an object of its own.
viewmatch::ObjectViews scaledBumpy(const std::string& name, float factor) {
  viewmatch::ObjectViews object{name, viewsOf(bumpySurface(kHalf, kSpacing), name)};
  for (viewmatch::ModelView& view : object.views) {
    Cloud::Ptr scaled(new Cloud(*view.points));
    for (auto& p : *scaled) p.getVector3fMap() *= factor;
    view.points = scaled;
    view.viewpoint *= factor;
  }
  return object;
}

// Objects of about one size share one voxel, the geometric middle of theirs,
// so that a scene is prepared once for them; an object alone, one of another
// size, or every object when level_ratio is 1, keeps its own.
TEST(Recognizer, ObjectsOfAboutOneSizeShareOneVoxel) {
  const auto own = [](const viewmatch::ObjectViews& object) { return viewmatch::Recognizer({object}).radii(0).leaf; };
  const std::vector<float> sizes = {1.0f, 1.2f, 2.0f, 2.3f};
  std::vector<viewmatch::ObjectViews> objects;
  std::vector<double> leaves;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    objects.push_back(scaledBumpy("size" + std::to_string(k), sizes[k]));
    leaves.push_back(own(objects.back()));
  }
  // Alone, each object's voxel follows its size; by default, so it does in company.
  EXPECT_EQ(viewmatch::Recognizer({objects[0], objects[1]}).radii(1).leaf, leaves[1]);
  EXPECT_NEAR(leaves[1] / leaves[0], 1.2, 0.02);
  EXPECT_NEAR(leaves[2] / leaves[0], 2.0, 0.03);
  const struct {
    const char* what;
    std::vector<std::size_t> which;
    double ratio;
    std::vector<double> expected;
  } cases[] = {
      {"two alike", {0, 1}, 1.4, {std::sqrt(leaves[0] * leaves[1]), std::sqrt(leaves[0] * leaves[1])}},
      {"two apart", {0, 2}, 1.4, {leaves[0], leaves[2]}},
      {"two pairs", {0, 1, 2, 3}, 1.4,
       {std::sqrt(leaves[0] * leaves[1]), std::sqrt(leaves[0] * leaves[1]), std::sqrt(leaves[2] * leaves[3]),
        std::sqrt(leaves[2] * leaves[3])}},
      {"sharing off", {0, 1}, 1.0, {leaves[0], leaves[1]}},
      // One level for all four, but below 1.5 spacings of the largest's views
      // (its points are 2.3 times as far apart): that one keeps its own.
      {"one wide level", {0, 1, 2, 3}, 2.5,
       {std::sqrt(leaves[0] * leaves[3]), std::sqrt(leaves[0] * leaves[3]), std::sqrt(leaves[0] * leaves[3]),
        leaves[3]}},
  };
  for (const auto& c : cases) {
    std::vector<viewmatch::ObjectViews> some;
    for (const std::size_t k : c.which) some.push_back(objects[k]);
    viewmatch::RecognizerOptions options;
    options.level_ratio = c.ratio;
    const viewmatch::Recognizer recognizer(some, options);
    for (std::size_t k = 0; k < c.which.size(); ++k)
      EXPECT_NEAR(recognizer.radii(k).leaf, c.expected[k], 1e-9 * c.expected[k]) << c.what << ", object " << k;
  }
  // A voxel given is every object's, shared or not.
  viewmatch::RecognizerOptions given;
  given.level_ratio = 1.4;
  given.leaf = 0.004;
  const viewmatch::Recognizer fixed({objects[0], objects[1]}, given);
  EXPECT_EQ(fixed.radii(0).leaf, 0.004);
  EXPECT_EQ(fixed.radii(1).leaf, 0.004);
}

// Sharing a voxel, two objects of about one size are both still found.
TEST(Recognizer, ObjectsSharingAVoxelAreBothFound) {
  const std::vector<viewmatch::ObjectViews> objects = {scaledBumpy("small", 1.0f), scaledBumpy("large", 1.25f)};
  viewmatch::RecognizerOptions options;
  options.level_ratio = 1.4;
  const viewmatch::Recognizer recognizer(objects, options);
  ASSERT_EQ(recognizer.radii(0).leaf, recognizer.radii(1).leaf);
  // The two, side by side, as the scene shows them.
  Cloud scene, moved;
  const Cloud small = *objects[0].views[0].points, large = *objects[1].views[0].points;
  pcl::transformPointCloud(small, moved, kBumpyPose);
  scene += moved;
  pcl::transformPointCloud(large, moved, kOtherPose);
  scene += moved;
  const viewmatch::Recognition found = recognizer.recognize(scene);
  ASSERT_EQ(found.objects.size(), 2u);
  for (const viewmatch::FoundObject& object : found.objects)
    EXPECT_TRUE(posedAt(object, object.name == "small" ? kBumpyPose : kOtherPose)) << object.name << "\n"
                                                                                    << object.T_scene_model;
}

TEST(Recognizer, ObjectsFarFromTheirFrameOriginArePosedInTheirOwnFrame) {
  // The same views given relative to a point of the object's frame: the pose
  // maps the object's frame, so it carries that point.
  std::vector<viewmatch::ObjectViews> objects = twoKinds();
  const Eigen::Vector3d origin(0.25, -0.5, 2.0);
  objects[0].origin = origin;
  const viewmatch::Recognition found = viewmatch::Recognizer(objects).recognize(twoKindsScene());
  for (const viewmatch::FoundObject& object : found.objects) {
    if (object.name != "bumpy") continue;
    Eigen::Matrix4f moved = kBumpyPose;
    moved.block<3, 1>(0, 3) -= kBumpyPose.block<3, 3>(0, 0) * origin.cast<float>();
    EXPECT_TRUE(posedAt(object, moved)) << object.T_scene_model;
    return;
  }
  ADD_FAILURE() << "the bumpy surface was not found";
}

// A scene given in a frame far from it (a sensor's frame with the objects a
// long way off) is found as the same scene near its origin: the same
// objects, posed in the frame it was given in.
TEST(Recognizer, ASceneFarFromItsOriginGivesTheObjectsItGivesNear) {
  const viewmatch::Recognizer recognizer(twoKinds());
  const Eigen::Vector3f offset(120.0f, -40.0f, 300.0f);
  Cloud far = twoKindsScene();
  for (auto& p : far.points) p.getVector3fMap() += offset;
  far.sensor_origin_.head<3>() = offset;
  const viewmatch::Recognition near = recognizer.recognize(twoKindsScene());
  const viewmatch::Recognition found = recognizer.recognize(far);
  ASSERT_EQ(near.objects.size(), 2u);
  ASSERT_EQ(found.objects.size(), near.objects.size());
  for (std::size_t k = 0; k < found.objects.size(); ++k) {
    EXPECT_EQ(found.objects[k].name, near.objects[k].name);
    Eigen::Matrix4f moved = (found.objects[k].name == "bumpy" ? kBumpyPose : kOtherPose);
    moved.block<3, 1>(0, 3) += offset;
    EXPECT_TRUE(posedAt(found.objects[k], moved)) << found.objects[k].T_scene_model;
    EXPECT_LT((found.objects[k].position - near.objects[k].position - offset).norm(), 0.002f);
    const auto& instances = found.reports[static_cast<std::size_t>(found.objects[k].object)].views[0].instances;
    ASSERT_FALSE(instances.empty());
    EXPECT_LT((instances[0].T_scene_model.block<3, 1>(0, 3) - found.objects[k].T_scene_model.block<3, 1>(0, 3)).norm(),
              0.002f);
  }
}

TEST(Recognizer, TwoThreadsOnOneRecognizerGiveWhatOneAfterTheOtherGives) {
  const viewmatch::Recognizer recognizer(twoKinds());
  Cloud second = twoKindsScene();
  for (auto& p : second) p.z -= 0.05f;  // another scene: both objects moved away
  const viewmatch::Recognition first_alone = recognizer.recognize(twoKindsScene());
  const viewmatch::Recognition second_alone = recognizer.recognize(second);
  viewmatch::Recognition first_threaded, second_threaded;
  std::thread a([&] { first_threaded = recognizer.recognize(twoKindsScene()); });
  std::thread b([&] { second_threaded = recognizer.recognize(second); });
  a.join();
  b.join();
  expectSame(first_alone, first_threaded);
  expectSame(second_alone, second_threaded);
  ASSERT_EQ(second_alone.objects.size(), 2u);
}

TEST(Recognizer, ViewsOfTwoObjectsGivenAsOneAreSplitAndBothFound) {
  std::vector<viewmatch::ModelView> mixed = viewsOf(bumpySurface(kHalf, kSpacing), "b");
  for (viewmatch::ModelView view : viewsOf(otherSurface(kHalf, kSpacing), "o")) {
    // The other object's views lie elsewhere in the same frame.
    Cloud::Ptr moved(new Cloud(*view.points));
    for (auto& p : *moved) p.x += 0.3f;
    view.points = moved;
    view.viewpoint.x() += 0.3f;
    mixed.push_back(view);
  }
  const viewmatch::Recognizer recognizer({{"parts", mixed}});
  EXPECT_EQ(recognizer.objectNames(), (std::vector<std::string>{"parts#1", "parts#2"}));
  ASSERT_EQ(recognizer.notes().size(), 1u);
  EXPECT_NE(recognizer.notes()[0].text.find("2 groups that do not overlap"), std::string::npos);
  const viewmatch::Recognition found = recognizer.recognize(twoKindsScene());
  ASSERT_EQ(found.objects.size(), 2u);
  for (const viewmatch::FoundObject& object : found.objects) {
    Eigen::Matrix4f truth = object.name == "parts#1" ? kBumpyPose : kOtherPose;
    if (object.name == "parts#2") truth.block<3, 1>(0, 3) -= truth.block<3, 3>(0, 0) * Eigen::Vector3f(0.3f, 0, 0);
    EXPECT_TRUE(posedAt(object, truth)) << object.name << "\n" << object.T_scene_model;
  }
  // Unsplit, the views make one object whose frame check fails.
  viewmatch::RecognizerOptions whole;
  whole.split_unrelated_views = false;
  EXPECT_EQ(viewmatch::Recognizer({{"parts", mixed}}, whole).objectNames(), (std::vector<std::string>{"parts"}));
}

// The demo's 41 bunny views with two views of a box of the bunny's size where
// the bunny is, in one list: the box's views are set aside from the bunny's
// surface, each named in a note, and the scene's two bunnies are found as
// the bunny's views alone find them.
TEST(Recognizer, AnotherObjectsViewsAmongManyAreSetAsideAndTheObjectIsStillFound) {
  const std::string demo = std::string(VIEWMATCH_SOURCE_DIR) + "/data/demo";
  std::vector<viewmatch::ModelView> bunny;
  std::string why;
  for (int k = 0; k < 41; ++k) {
    viewmatch::ModelView view;
    ASSERT_TRUE(viewmatch::loadModelView(demo + "/models/" + std::to_string(k) + ".pcd", view, &why)) << why;
    view.name = std::to_string(k) + ".pcd";
    bunny.push_back(view);
  }
  Cloud scene;
  ASSERT_TRUE(viewmatch::loadScene(demo + "/scene/scene.pcd", scene, &why)) << why;
  // Centred where the bunny's views are, and sampled as densely.
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();
  for (const viewmatch::ModelView& view : bunny) {
    Eigen::Vector4f c;
    pcl::compute3DCentroid(*view.points, c);
    centre += c.head<3>() / static_cast<float>(bunny.size());
  }
  Eigen::Matrix4d to_bunny = Eigen::Matrix4d::Identity();
  to_bunny.block<3, 1>(0, 3) = centre.cast<double>();
  const Mesh box = transformedMesh(makeBox(0.1, 0.08, 0.12), to_bunny);
  ViewOptions options;
  options.spacing = viewmatch::computeCloudResolution(bunny[0].points);
  options.distance = 0.6;
  std::vector<viewmatch::ModelView> mixed = bunny;
  const auto rendered = renderModelViews(box, planViews(box, options), 2);
  for (std::size_t k = 0; k < rendered.size(); ++k) {
    viewmatch::ModelView view;
    view.name = "box" + std::to_string(k) + ".pcd";
    Cloud::Ptr points(new Cloud);
    for (const auto& p : rendered[k]) points->push_back(pcl::PointXYZ(p.x, p.y, p.z));
    ASSERT_FALSE(points->empty());
    view.points = points;
    view.viewpoint = Eigen::Vector3f(rendered[k][0].vp_x, rendered[k][0].vp_y, rendered[k][0].vp_z);
    mixed.insert(mixed.begin() + 20 * static_cast<long>(k), view);  // one first, one among the bunny's
  }

  const viewmatch::Recognizer alone({{"bunny", bunny}});
  const viewmatch::Recognizer with_box({{"bunny", mixed}});
  EXPECT_TRUE(alone.notes().empty());
  ASSERT_EQ(with_box.notes().size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(with_box.notes()[k].object, "bunny");
    EXPECT_EQ(with_box.notes()[k].view, "box" + std::to_string(k) + ".pcd");
    EXPECT_EQ(with_box.notes()[k].text.rfind("set aside from the object's surface", 0), 0u) << with_box.notes()[k].text;
  }
  const viewmatch::Recognition expected = alone.recognize(scene);
  const viewmatch::Recognition found = with_box.recognize(scene);
  ASSERT_EQ(expected.objects.size(), 2u);  // the scene's two bunnies
  ASSERT_EQ(found.objects.size(), expected.objects.size());
  for (const viewmatch::FoundObject& object : expected.objects) {
    const auto same = std::find_if(found.objects.begin(), found.objects.end(), [&](const viewmatch::FoundObject& o) {
      return viewmatch::rotationErrorDegrees(o.T_scene_model, object.T_scene_model) < 2.0 &&
             viewmatch::translationError(o.T_scene_model, object.T_scene_model) < 0.005;
    });
    EXPECT_NE(same, found.objects.end()) << object.T_scene_model;
  }
}

viewmatch::Workspace box(const Eigen::Vector3d& min, const Eigen::Vector3d& max) {
  viewmatch::Workspace workspace;
  workspace.min = min;
  workspace.max = max;
  return workspace;
}

viewmatch::RecognizerOptions within(const viewmatch::Workspace& workspace) {
  viewmatch::RecognizerOptions options;
  options.use_workspace = true;
  options.workspace = workspace;
  return options;
}

// The bumpy surface twice: at its pose, and 0.3 further along x.
Cloud twoBumpsScene() {
  Cloud scene, moved;
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), scene, kBumpyPose);
  Eigen::Matrix4f further = kBumpyPose;
  further(0, 3) += 0.3f;
  pcl::transformPointCloud(bumpySurface(kHalf, kSpacing), moved, further);
  return scene + moved;
}

// A workspace around the first surface (x up to 0.08; the second begins at
// 0.17): only it is found, at its pose in the scene's frame, from its points
// alone; a scene given moved near its origin finds it from the same points,
// posed in the coordinates given. A workspace holding no point finds nothing
// and says so, and every view reports that it matched nothing.
TEST(Recognizer, AWorkspaceSearchesOnlyTheScenePointsInsideIt) {
  const std::vector<viewmatch::ObjectViews> bumpy = {twoKinds()[0]};
  const Cloud scene = twoBumpsScene();
  const std::size_t inside = bumpySurface(kHalf, kSpacing).size();
  const viewmatch::Workspace first = box({-1, -1, -1}, {0.08, 1, 1});
  ASSERT_EQ(viewmatch::Recognizer(bumpy).recognize(scene).objects.size(), 2u);  // both are there to be found

  const viewmatch::Recognizer recognizer(bumpy, within(first));
  const viewmatch::Recognition found = recognizer.recognize(scene);
  ASSERT_EQ(found.objects.size(), 1u);
  EXPECT_TRUE(posedAt(found.objects[0], kBumpyPose)) << found.objects[0].T_scene_model;
  EXPECT_EQ(found.scene_points, inside);
  EXPECT_TRUE(found.notes.empty());

  const Eigen::Vector3d origin(0.5, -2.0, 3.0);
  Cloud moved = scene;
  for (auto& p : moved) p.getVector3fMap() -= origin.cast<float>();
  const viewmatch::Recognition moved_found = recognizer.recognize(moved, {}, origin);
  ASSERT_EQ(moved_found.objects.size(), 1u);
  Eigen::Matrix4f moved_pose = kBumpyPose;
  moved_pose.block<3, 1>(0, 3) -= origin.cast<float>();
  EXPECT_TRUE(posedAt(moved_found.objects[0], moved_pose)) << moved_found.objects[0].T_scene_model;
  EXPECT_EQ(moved_found.scene_points, inside);

  const viewmatch::Recognition empty =
      viewmatch::Recognizer(bumpy, within(box({5, 5, 5}, {6, 6, 6}))).recognize(scene);
  EXPECT_TRUE(empty.objects.empty());
  EXPECT_EQ(empty.scene_points, 0u);
  EXPECT_EQ(empty.notes, (std::vector<std::string>{"the workspace holds none of the scene's " +
                                                   std::to_string(scene.size()) + " points"}));
  ASSERT_EQ(empty.reports.size(), 1u);
  ASSERT_EQ(empty.reports[0].views.size(), 2u);
  for (std::size_t v = 0; v < 2; ++v) {
    const viewmatch::ViewReport& view = empty.reports[0].views[v];
    EXPECT_EQ(view.name, bumpy[0].views[v].name);
    EXPECT_EQ(view.points, bumpy[0].views[v].points->size());
    EXPECT_GT(view.keypoints, 0u);
    EXPECT_EQ(view.matches, 0);
    EXPECT_TRUE(view.instances.empty());
  }
}

// Which points a box keeps: faces included, a flat box too, NaN never; with
// an origin, where the points are in the box's frame.
TEST(Workspace, KeepsThePointsInsideTheBoxWithTheSensorOrigin) {
  Cloud scene;
  for (const Eigen::Vector3f& p : {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(2, 0, 0),
                                   Eigen::Vector3f(NAN, 0, 0), Eigen::Vector3f(1, 0.5f, -0.5f)})
    scene.push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  scene.sensor_origin_ = Eigen::Vector4f(0.1f, 0.2f, 0.3f, 0);
  struct Case {
    const char* name;
    viewmatch::Workspace box;
    Eigen::Vector3d origin;
    std::vector<float> kept_x;
  };
  const std::vector<Case> cases = {
      {"flat box, faces included", box({0, 0, 0}, {1, 0, 0}), Eigen::Vector3d::Zero(), {0, 1}},
      {"one axis cut", box({0.5, -1, -1}, {2, 1, 1}), Eigen::Vector3d::Zero(), {1, 2, 1}},
      {"one face open by a hair", box({0, 0, -0.5}, {1, 0.4999, 0}), Eigen::Vector3d::Zero(), {0, 1}},
      {"measured from an origin", box({0, 0, 0}, {1, 0, 0}), Eigen::Vector3d(-1, 0, 0), {1, 2}},
      {"nothing inside", box({5, 5, 5}, {6, 6, 6}), Eigen::Vector3d::Zero(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cloud::Ptr kept = viewmatch::cropToWorkspace(scene, c.box, c.origin);
    std::vector<float> xs;
    for (const auto& p : *kept) xs.push_back(p.x);
    EXPECT_EQ(xs, c.kept_x);
    EXPECT_EQ(kept->sensor_origin_, scene.sensor_origin_);
  }
}

// A box that is none is refused whether the objects are prepared or loaded.
TEST(Recognizer, LoadedObjectsRefuseABoxThatIsNoneToo) {
  const std::string path = makeTempDir() + "/objects.vmp";
  viewmatch::Recognizer(twoKinds()).save(path);
  try {
    viewmatch::Recognizer::load(path, within(box({0, 2, 0}, {1, 1, 1})));
    ADD_FAILURE() << "loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "workspace: its least y is above its greatest y");
  }
  EXPECT_EQ(viewmatch::Recognizer::load(path, within(box({0, 1, 0}, {1, 1, 1}))).objectNames().size(), 2u);
}

struct BadInput {
  const char* name;
  std::function<void(std::vector<viewmatch::ObjectViews>&, viewmatch::RecognizerOptions&)> change;
  const char* reason;
};

class RecognizerRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(RecognizerRefuses, WithItsReason) {
  std::vector<viewmatch::ObjectViews> objects = twoKinds();
  viewmatch::RecognizerOptions options;
  GetParam().change(objects, options);
  try {
    viewmatch::Recognizer recognizer(objects, options);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

Cloud::Ptr nanCloud(std::size_t n) {
  Cloud::Ptr c(new Cloud);
  for (std::size_t i = 0; i < n; ++i) c->push_back(pcl::PointXYZ(NAN, 0, 0));
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecognizerRefuses,
    ::testing::Values(
        BadInput{"no_object", [](auto& o, auto&) { o.clear(); }, "no object to look for"},
        BadInput{"no_name", [](auto& o, auto&) { o[1].name.clear(); }, "object 1 has no name"},
        BadInput{"same_name", [](auto& o, auto&) { o[1].name = "bumpy"; }, "two objects are named bumpy"},
        BadInput{"no_view", [](auto& o, auto&) { o[0].views.clear(); }, "bumpy: no model view"},
        BadInput{"null_cloud", [](auto& o, auto&) { o[0].views[1].points.reset(); }, "bumpy: b1: no point cloud"},
        BadInput{"only_nan", [](auto& o, auto&) { o[1].views[0].points = nanCloud(50); },
                 "other: o0: 0 finite points, at least 3 needed"},
        BadInput{"nan_viewpoint", [](auto& o, auto&) { o[0].views[0].viewpoint.x() = NAN; },
                 "bumpy: b0: the viewpoint is not finite"},
        BadInput{"score_above_one", [](auto&, auto& opt) { opt.min_score = 1.5; }, "min_score must lie in 0..1"},
        BadInput{"negative_leaf", [](auto&, auto& opt) { opt.leaf = -1; }, "lengths must be finite"},
        BadInput{"level_ratio_below_one", [](auto&, auto& opt) { opt.level_ratio = 0.5; }, "level_ratio must lie in 1..4"},
        BadInput{"level_ratio_nan", [](auto&, auto& opt) { opt.level_ratio = NAN; }, "level_ratio must lie in 1..4"},
        BadInput{"workspace_min_above_max", [](auto&, auto& opt) { opt = within(box({0, 0, 1}, {1, 1, 0.5})); },
                 "workspace: its least z is above its greatest z"},
        BadInput{"workspace_corner_nan", [](auto&, auto& opt) { opt = within(box({NAN, 0, 0}, {1, 1, 1})); },
                 "workspace: its corners must be finite numbers"},
        BadInput{"workspace_corner_infinite",
                 [](auto&, auto& opt) { opt = within(box({0, 0, 0}, {1, INFINITY, 1})); },
                 "workspace: its corners must be finite numbers"},
        BadInput{"not_one_frame",
                 [](auto& o, auto&) {
                   // The second view turned away: the two no longer overlap.
                   Cloud::Ptr turned(new Cloud);
                   pcl::transformPointCloud(*o[0].views[1].points, *turned,
                                            rigidPose({1, 0, 0}, 90.0f, {0, 0.3f, 0}));
                   o[0].views[1].points = turned;
                   o[0].one_frame = true;
                 },
                 "bumpy: the views do not share one object frame"},
        BadInput{"views_in_two_units",
                 [](auto& o, auto&) {
                   Cloud::Ptr millimetres(new Cloud(*o[0].views[1].points));
                   for (auto& p : *millimetres) p.getVector3fMap() *= 1000.0f;
                   o[0].views[1].points = millimetres;
                 },
                 "bumpy: model views with spacings from"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(Recognizer, RefusesScenesItCannotSearchWithTheReason) {
  const viewmatch::Recognizer recognizer(twoKinds());
  Cloud millimetres = twoKindsScene();
  for (auto& p : millimetres) p.getVector3fMap() *= 1000.0f;
  Cloud far_sensor = twoKindsScene();
  far_sensor.sensor_origin_.x() = INFINITY;
  const std::vector<std::pair<Cloud, std::string>> cases = {
      {Cloud(), "the scene holds no point"},
      {*nanCloud(100), "the scene holds no finite point"},
      {millimetres, "same unit?"},
      {far_sensor, "the scene's sensor origin is not finite"},
  };
  for (const auto& c : cases) {
    try {
      recognizer.recognize(c.first);
      ADD_FAILURE() << "accepted: " << c.second;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
    }
  }
}

TEST(Recognizer, NonFinitePointsInAViewAreDroppedNotFatal) {
  std::vector<viewmatch::ObjectViews> objects = twoKinds();
  Cloud::Ptr with_nan(new Cloud(*objects[0].views[0].points));
  *with_nan += *nanCloud(20);
  objects[0].views[0].points = with_nan;
  const viewmatch::Recognition found = viewmatch::Recognizer(objects).recognize(twoKindsScene());
  EXPECT_EQ(found.objects.size(), 2u);
  EXPECT_EQ(found.reports[0].views[0].points, bumpySurface(kHalf, kSpacing).size());
}

}  // namespace
