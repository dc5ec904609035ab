// The result window and its snapshot: what is drawn, where, under which ids,
// and what happens without a display. Runs its own Xvfb for every test that
// needs a display.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>
#include <pcl/visualization/pcl_visualizer.h>
#include <vtkActor2DCollection.h>
#include <vtkActorCollection.h>
#include <vtkDataArray.h>
#include <vtkMapper.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include "testkit/fixtures.h"
#include "testkit/console_report.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"
#include "testkit/virtual_display.h"
#include "viewer/display_extras.h"
#include "viewer/instance_ids.h"
#include "viewer/scene_content.h"
#include "viewer/scene_viewer.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
const std::string kBinary = VIEWMATCH_BINARY;
const char* const kNoWindowLine =
    "viewmatch: cannot open the result window: no graphical display available (DISPLAY is not set or cannot be "
    "opened)\n";

// ---------------------------------------------------------------- ids

TEST(InstanceIds, DisplayNumbersUnlessTheyCollide) {
  using Ids = std::vector<std::vector<InstanceIds>>;
  struct Case {
    std::vector<std::size_t> instances_per_view;
    Ids expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{0, 0}, {{}, {}}},
      {{2}, {{{"instance10", "10"}, {"instance11", "11"}}}},
      {{0, 1, 0, 1}, {{}, {{"instance20", "20"}}, {}, {{"instance40", "40"}}}},
      // The eleventh instance of view 0 comes first under 20; view 1's first
      // instance is kept under its positions.
      {{11, 1},
       {{{"instance10", "10"}, {"instance11", "11"}, {"instance12", "12"}, {"instance13", "13"},
         {"instance14", "14"}, {"instance15", "15"}, {"instance16", "16"}, {"instance17", "17"},
         {"instance18", "18"}, {"instance19", "19"}, {"instance20", "20"}},
        {{"instance1_0", "1_0"}}}},
      // 12 instances in view 0 take 20 and 21; view 1 loses both, view 2 has 30.
      {{12, 2, 1},
       {{{"instance10", "10"}, {"instance11", "11"}, {"instance12", "12"}, {"instance13", "13"},
         {"instance14", "14"}, {"instance15", "15"}, {"instance16", "16"}, {"instance17", "17"},
         {"instance18", "18"}, {"instance19", "19"}, {"instance20", "20"}, {"instance21", "21"}},
        {{"instance1_0", "1_0"}, {"instance1_1", "1_1"}},
        {{"instance30", "30"}}}},
  };
  for (const Case& c : cases) {
    const Ids ids = instanceIds(c.instances_per_view);
    ASSERT_EQ(ids.size(), c.expected.size());
    for (std::size_t v = 0; v < ids.size(); ++v) {
      ASSERT_EQ(ids[v].size(), c.expected[v].size()) << "view " << v;
      for (std::size_t i = 0; i < ids[v].size(); ++i) {
        EXPECT_EQ(ids[v][i].cloud, c.expected[v][i].cloud);
        EXPECT_EQ(ids[v][i].axes, c.expected[v][i].axes);
      }
    }
  }
}

TEST(InstanceIds, ManyInstancesAllDistinct) {
  const auto ids = instanceIds({25, 13, 0, 31, 4, 10});
  std::set<std::string> clouds, axes;
  std::size_t total = 0;
  for (const auto& view : ids)
    for (const InstanceIds& id : view) {
      clouds.insert(id.cloud);
      axes.insert(id.axes);
      ++total;
    }
  EXPECT_EQ(total, 83u);
  EXPECT_EQ(clouds.size(), total);
  EXPECT_EQ(axes.size(), total);
}

// ---------------------------------------------------------------- fixtures

// An L-shaped, gently bumped plate about 0.15 x 0.12, its corner at the origin.
Cloud lPlate() {
  Cloud cloud;
  for (float x = 0.0f; x <= 0.15f; x += 0.004f)
    for (float y = 0.0f; y <= 0.12f; y += 0.004f)
      if (x <= 0.03f || y <= 0.03f) cloud.push_back(pcl::PointXYZ(x, y, 0.01f * std::sin(40.0f * x + 30.0f * y)));
  return cloud;
}

// A disc of radius 0.05 around the origin.
Cloud disc() {
  Cloud cloud;
  for (float x = -0.05f; x <= 0.05f; x += 0.004f)
    for (float y = -0.05f; y <= 0.05f; y += 0.004f)
      if (x * x + y * y <= 0.0025f) cloud.push_back(pcl::PointXYZ(x, y, 0.0f));
  return cloud;
}

Eigen::Matrix4f pose(const Eigen::Vector3f& axis, float degrees, const Eigen::Vector3f& translation) {
  const Eigen::Affine3f t =
      Eigen::Translation3f(translation) * Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, axis.normalized());
  return t.matrix();
}

void append(Cloud& to, const Cloud& points, const Eigen::Matrix4f& placement) {
  Cloud moved;
  pcl::transformPointCloud(points, moved, placement);
  to += moved;
}

// Model view 0 (the plate) is found once and view 2 (the disc) once; view 1
// finds nothing. The scene holds both objects at those poses, a small
// distracting plate, and the corners of a box around everything so that the
// camera, fitted to the bounds, frames the scene alone and the scene with its
// instances the same way.
struct Scenario {
  DisplayInput input;
  std::vector<chave> records;
};

Scenario threeViews(const Eigen::Vector4f& scene_origin, const Eigen::Quaternionf& scene_orientation,
                    const Eigen::Vector4f& model_origin, const Eigen::Quaternionf& model_orientation) {
  const Eigen::Matrix4f plate_pose = pose({0, 0, 1}, 30.0f, {0.25f, 0.1f, 0.05f});
  const Eigen::Matrix4f disc_pose = pose({1, 1, 0}, 40.0f, {0.05f, 0.3f, 0.0f});
  Cloud::Ptr scene(new Cloud);
  append(*scene, lPlate(), plate_pose);
  append(*scene, disc(), disc_pose);
  append(*scene, gridCloud(10, 10, 0.004f), pose({0, 1, 0}, 20.0f, {0.4f, 0.4f, 0.0f}));
  for (int corner = 0; corner < 8; ++corner)
    scene->push_back(pcl::PointXYZ(corner & 1 ? 0.5f : -0.05f, corner & 2 ? 0.45f : 0.0f, corner & 4 ? 0.12f : -0.12f));
  scene->sensor_origin_ = scene_origin;
  scene->sensor_orientation_ = scene_orientation;

  Scenario s;
  s.input.scene = scene;
  for (const Cloud& points : {lPlate(), gridCloud(5, 5, 0.01f), disc()}) {
    Cloud::Ptr view(new Cloud(points));
    view->sensor_origin_ = model_origin;
    view->sensor_orientation_ = model_orientation;
    s.input.views.push_back({view, nullptr, nullptr});
  }
  s.records.resize(3);
  s.records[0].poses.push_back(plate_pose);
  s.records[0].instance_correspondences.resize(1);
  s.records[2].poses.push_back(disc_pose);
  s.records[2].instance_correspondences.resize(1);
  return s;
}

Scenario plainThreeViews() {
  return threeViews(Eigen::Vector4f::Zero(), Eigen::Quaternionf::Identity(), Eigen::Vector4f::Zero(),
                    Eigen::Quaternionf::Identity());
}

// ---------------------------------------------------------------- pictures

// Points are drawn with partial pixel coverage, so a point's pixels come in
// several brightnesses of its colour: pixels are classified by hue.
bool near(const unsigned char* p, double r, double g, double b) {
  const double brightest = std::max({p[0], p[1], p[2]});
  const double top = std::max({r, g, b});
  if (brightest < 50) return false;
  return std::abs(p[0] / brightest - r / top) <= 0.25 && std::abs(p[1] / brightest - g / top) <= 0.25 &&
         std::abs(p[2] / brightest - b / top) <= 0.25;
}
bool isWhite(const unsigned char* p) { return near(p, 255, 255, 255); }
bool isRed(const unsigned char* p) { return near(p, 255, 0, 0); }

std::size_t count(const Picture& picture, const std::function<bool(const unsigned char*)>& test) {
  std::size_t n = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) n += test(picture.at(x, y));
  return n;
}

// Red pixels that the instances add, and how many of them lie within `radius`
// pixels of a white scene pixel of the picture without instances.
struct Overlay {
  std::size_t added_red = 0;
  std::size_t over_scene = 0;
};
Overlay overlay(const Picture& scene_only, const Picture& with_instances, int radius) {
  Overlay o;
  for (int y = 0; y < with_instances.height; ++y)
    for (int x = 0; x < with_instances.width; ++x) {
      if (!isRed(with_instances.at(x, y)) || isRed(scene_only.at(x, y))) continue;
      ++o.added_red;
      bool found = false;
      for (int dy = -radius; dy <= radius && !found; ++dy)
        for (int dx = -radius; dx <= radius && !found; ++dx) {
          const int u = x + dx, w = y + dy;
          found = u >= 0 && w >= 0 && u < scene_only.width && w < scene_only.height && isWhite(scene_only.at(u, w));
        }
      o.over_scene += found;
    }
  return o;
}

// ---------------------------------------------------------------- with a display

// PCL's viewer with an interactor leaves VTK objects behind in reference
// cycles, and Mesa's software renderer leaves allocations whose library is
// already unloaded when LeakSanitizer reports (so no suppression can name it).
// Neither is ours to fix: allocations made while the viewer runs are not
// counted as leaks; everything else in these tests still is.
int showWithoutLibraryLeaks(const DisplayInput& input) {
#ifdef __SANITIZE_ADDRESS__
  __lsan::ScopedDisabler library_allocations;
#endif
  return showResults(input);
}

// Each test gets its own X server, and the settings the viewer reads back as
// they were.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    had_display_ = display != nullptr;
    if (had_display_) saved_display_ = display;
    ::setenv("DISPLAY", x_server_.name().c_str(), 1);
    dir_ = makeTempDir();
  }
  void TearDown() override {
    if (had_display_) ::setenv("DISPLAY", saved_display_.c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

  // Renders `records` over `input` into a PNG through --snapshot, with the
  // extras of `options`.
  Picture snapshot(const DisplayInput& input, const std::vector<chave>& records, ViewerOptions options = {}) {
    DisplayInput shown = input;
    shown.records = records;
    shown.options = options;
    shown.options.snapshot_filename = dir_ + "/snapshot" + std::to_string(++snapshots_) + ".png";
    EXPECT_EQ(showWithoutLibraryLeaks(shown), 0);
    return readPng(shown.options.snapshot_filename);
  }

  VirtualDisplay x_server_;
  std::string dir_;

 private:
  bool had_display_ = false;
  std::string saved_display_;
  int snapshots_ = 0;
};

TEST_F(ViewerTest, SnapshotShowsEachInstanceInRedOverItsObjectWhateverTheViewpoints) {
  // VIEWPOINTs as the files carry them: none, a real capture's 180 degrees
  // about x, and a translated, turned sensor.
  const Eigen::Vector4f zero = Eigen::Vector4f::Zero();
  const Eigen::Vector4f shifted(0.3f, -0.2f, 0.5f, 0.0f);
  const Eigen::Quaternionf identity = Eigen::Quaternionf::Identity();
  const Eigen::Quaternionf flipped(0.0f, 1.0f, 0.0f, 0.0f);
  const Eigen::Quaternionf turned(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0.3f, 1.0f, 0.2f).normalized()));
  struct Case {
    const char* name;
    Eigen::Vector4f scene_origin;
    Eigen::Quaternionf scene_orientation;
    Eigen::Vector4f model_origin;
    Eigen::Quaternionf model_orientation;
  };
  const Case cases[] = {
      {"identity everywhere", zero, identity, zero, identity},
      {"flipped scene", zero, flipped, zero, identity},
      {"shifted, turned scene", shifted, turned, zero, identity},
      {"shifted, turned model views", zero, identity, shifted, turned},
      {"both", shifted, flipped, -shifted, turned},
  };
  for (const Case& c : cases)
    for (const DisplayStyle style : {DisplayStyle::plain, DisplayStyle::legible}) {
      SCOPED_TRACE(std::string(c.name) + (style == DisplayStyle::plain ? ", plain" : ", legible"));
      Scenario s = threeViews(c.scene_origin, c.scene_orientation, c.model_origin, c.model_orientation);
      s.input.style = style;
      const Picture scene_only = snapshot(s.input, {});
      const Picture with_instances = snapshot(s.input, s.records);
      ASSERT_EQ(with_instances.width, 1024);
      ASSERT_EQ(with_instances.height, 768);
      ASSERT_EQ(scene_only.width, 1024);
      // The plain window's points are single pixels, the legible one's larger.
      const std::size_t scale = style == DisplayStyle::plain ? 1 : 2;
      EXPECT_GT(count(scene_only, isWhite), 1000u);
      EXPECT_GT(count(with_instances, isWhite), 50u * scale);  // the distractor and the box corners stay white
      const Overlay o = overlay(scene_only, with_instances, 4);
      EXPECT_GT(o.added_red, 500u * scale);
      EXPECT_GE(o.over_scene, o.added_red * 97 / 100) << o.over_scene << " of " << o.added_red;
    }
}

// A dense scan has about one point per pixel or more: a found object's
// points, sparser than the scene's, must still show as the object, not as
// speckles among scene points at the same depth. Its colour must cover most
// of the pixels its points project to from the starting camera.
TEST_F(ViewerTest, FoundObjectCoversItsPixelsOnADenseScene) {
  const Eigen::Matrix4f table_pose = pose({1, 0, 0}, 30.0f, {0, 0, 0.9f}) * pose({1, 0, 0}, 0, {-0.4f, -0.3f, 0});
  const Eigen::Matrix4f object_pose = pose({0.2f, 1, 0.3f}, -25.0f, {0.05f, -0.02f, 0.8f});
  Cloud::Ptr scene(new Cloud);
  append(*scene, gridCloud(534, 400, 0.0015f), table_pose);
  append(*scene, bumpySurface(0.05f, 0.0007f), object_pose);
  Cloud::Ptr view(new Cloud(bumpySurface(0.05f, 0.003f)));
  DisplayInput input;
  input.style = DisplayStyle::legible;
  input.scene = scene;
  input.views.push_back({view, nullptr, nullptr});
  input.object_name = "patch";
  std::vector<chave> records(1);
  records[0].poses.push_back(object_pose);
  records[0].instance_correspondences.resize(1);

  // The pixels the view's points project to, by VTK's own camera as the
  // window places it (rendered here, in the test: Mesa's allocations are
  // not ours, as in showWithoutLibraryLeaks).
  std::set<std::pair<int, int>> projected;
  {
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler library_allocations;
#endif
    pcl::visualization::PCLVisualizer camera_only("projection", false);
    placeCamera(camera_only, *scene);
    vtkRenderWindow* window = camera_only.getRenderWindow();
    window->SetOffScreenRendering(1);
    window->SetSize(1024, 768);
    window->Render();
    vtkRenderer* renderer = camera_only.getRendererCollection()->GetFirstRenderer();
    Cloud moved;
    pcl::transformPointCloud(*view, moved, object_pose);
    for (const pcl::PointXYZ& p : moved) {
      renderer->SetWorldPoint(p.x, p.y, p.z, 1.0);
      renderer->WorldToDisplay();
      const double* d = renderer->GetDisplayPoint();
      projected.insert({static_cast<int>(std::floor(d[0])), 767 - static_cast<int>(std::floor(d[1]))});
    }
  }
  ASSERT_GT(projected.size(), 500u);

  struct Case {
    const char* name;
    std::vector<std::vector<int>> object_of_instance;
  };
  const Case cases[] = {{"unverified (--auto), red", {}}, {"an object in its own colour", {{0}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayInput shown = input;
    shown.object_of_instance = c.object_of_instance;
    if (!c.object_of_instance.empty()) shown.objects.push_back({0.95, 1, "patch"});
    const InstanceColour colour = instanceColour(shown, 0, 0);
    EXPECT_EQ(colour.g == 0, c.object_of_instance.empty());
    const Picture picture = snapshot(shown, records);
    ASSERT_EQ(picture.width, 1024);
    std::size_t coloured = 0;
    for (const auto& pixel : projected)
      if (pixel.first >= 0 && pixel.second >= 0 && pixel.first < 1024 && pixel.second < 768)
        coloured += near(picture.at(pixel.first, pixel.second), colour.r, colour.g, colour.b);
    EXPECT_GE(coloured, projected.size() * 9 / 10) << coloured << " of " << projected.size();
    EXPECT_GT(count(picture, isWhite), 100000u);  // the scene's grey stays around it
  }
}

// The text of the legend's lines, top to bottom, and their colours.
std::vector<std::pair<std::string, InstanceColour>> legend(pcl::visualization::PCLVisualizer& viewer) {
  std::vector<std::pair<std::string, InstanceColour>> lines;
  const auto shapes = viewer.getShapeActorMap();
  for (int k = 0; shapes->count("legend" + std::to_string(k)); ++k) {
    vtkTextActor* text = vtkTextActor::SafeDownCast(shapes->at("legend" + std::to_string(k)));
    if (text == nullptr) break;
    double rgb[3];
    text->GetTextProperty()->GetColor(rgb);
    lines.push_back({text->GetInput(), {static_cast<int>(std::lround(255 * rgb[0])),
                                        static_cast<int>(std::lround(255 * rgb[1])),
                                        static_cast<int>(std::lround(255 * rgb[2]))}});
  }
  return lines;
}

TEST_F(ViewerTest, LegendNamesEachObjectWithItsScoreAndViewsInItsColour) {
  Scenario s = plainThreeViews();
  s.input.style = DisplayStyle::legible;
  s.input.records = s.records;
  s.input.object_name = "bracket";  // as the names of several objects would be joined: "bunny,fandisk"
  struct Line {
    std::string text;
    int r, g, b;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<int>> object_of_instance;
    std::vector<ObjectLabel> objects;
    std::vector<Line> expected;
  };
  const Case cases[] = {
      {"unverified", {}, {}, {{"bracket: 2 instances (red) from 2 views, unverified", 200, 200, 200}}},
      {"two objects",
       {{1}, {}, {0}},
       {{0.9876, 12, ""}, {0.5, 1, ""}},
       {{"bracket 1: score 0.988, 12 views", 60, 180, 75}, {"bracket 2: score 0.500, 1 view", 0, 130, 200}}},
      // Several objects: each line its own object's name, not the names joined.
      {"named objects",
       {{1}, {}, {0}},
       {{0.935, 5, "bunny"}, {0.8, 2, "fandisk"}},
       {{"bunny 1: score 0.935, 5 views", 60, 180, 75}, {"fandisk 2: score 0.800, 2 views", 0, 130, 200}}},
      {"nothing found", {{}, {}, {}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayInput input = s.input;
    input.object_of_instance = c.object_of_instance;
    input.objects = c.objects;
    if (c.expected.empty()) input.records.assign(3, chave{});
    pcl::visualization::PCLVisualizer viewer("test", false);
    drawResults(viewer, input);
    const auto lines = legend(viewer);
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].first, c.expected[k].text);
      EXPECT_EQ(lines[k].second.r, c.expected[k].r);
      EXPECT_EQ(lines[k].second.g, c.expected[k].g);
      EXPECT_EQ(lines[k].second.b, c.expected[k].b);
    }
  }
}

// What a cloud actor draws: its points and their colours, as VTK holds them.
struct DrawnCloud {
  std::vector<Eigen::Vector3f> points;
  std::vector<InstanceColour> colours;
  double point_size = 0;
};
DrawnCloud drawnCloud(pcl::visualization::PCLVisualizer& viewer, const std::string& id) {
  DrawnCloud drawn;
  const auto clouds = viewer.getCloudActorMap();
  if (!clouds->count(id)) return drawn;
  vtkActor* actor = clouds->at(id).actor;
  vtkPolyData* data = vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput());
  if (data == nullptr) return drawn;
  vtkDataArray* scalars = data->GetPointData()->GetScalars();
  for (vtkIdType k = 0; k < data->GetNumberOfPoints(); ++k) {
    double p[3];
    data->GetPoint(k, p);
    drawn.points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    if (scalars != nullptr && scalars->GetNumberOfComponents() >= 3)
      drawn.colours.push_back({static_cast<int>(scalars->GetComponent(k, 0)),
                               static_cast<int>(scalars->GetComponent(k, 1)),
                               static_cast<int>(scalars->GetComponent(k, 2))});
  }
  drawn.point_size = actor->GetProperty()->GetPointSize();
  return drawn;
}

// A view kept without points (as a window fed nothing for it would be): its
// instance draws nothing, the others are drawn as ever, and PCL is not asked
// to fit normals to nothing (it would warn on standard error for each).
TEST_F(ViewerTest, AViewWithoutPointsDrawsNothingAndLeavesNoWarning) {
  Scenario s = plainThreeViews();
  s.input.records = s.records;
  s.input.views[0].points.reset(new Cloud);
  for (const DisplayStyle style : {DisplayStyle::legible, DisplayStyle::plain}) {
    SCOPED_TRACE(style == DisplayStyle::plain ? "plain" : "legible");
    DisplayInput input = s.input;
    input.style = style;
    pcl::visualization::PCLVisualizer viewer("test", false);
    testing::internal::CaptureStderr();
    drawResults(viewer, input);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(drawnCloud(viewer, "instance10").points.size(), 0u);
    EXPECT_EQ(drawnCloud(viewer, "instance30").points.size(), disc().size());
  }
}

// The largest extent of each axes marker in the renderer, its own geometry
// before its placement, smallest first: the length of its arrows and a little
// of its tubes' width. Every actor that is not a cloud is one.
std::vector<double> axesSizes(pcl::visualization::PCLVisualizer& viewer) {
  std::set<vtkActor*> clouds;
  for (const auto& entry : *viewer.getCloudActorMap()) clouds.insert(entry.second.actor.GetPointer());
  std::vector<double> sizes;
  vtkActorCollection* actors = viewer.getRendererCollection()->GetFirstRenderer()->GetActors();
  actors->InitTraversal();
  while (vtkActor* actor = actors->GetNextActor()) {
    if (clouds.count(actor)) continue;
    const double* b = actor->GetMapper()->GetBounds();
    sizes.push_back(std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]}));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

int textActors(pcl::visualization::PCLVisualizer& viewer) {
  return viewer.getRendererCollection()->GetFirstRenderer()->GetActors2D()->GetNumberOfItems();
}

// The original pipeline's window: the scene white, each instance a red copy of
// its view exactly at its pose, axes 0.1 and 0.05 across, the library's point
// size and no text. The recommended mode's keeps its shading, its lifted and
// larger copies and its legend.
TEST_F(ViewerTest, PlainWindowHoldsTheWhiteSceneAndRedCopiesAndNothingElse) {
  Scenario s = plainThreeViews();
  s.input.records = s.records;
  // Even with objects known, the plain window has no colour but red.
  s.input.object_of_instance = {{0}, {}, {1}};
  s.input.objects = {{0.9, 1, "plate"}, {0.8, 1, "disc"}};
  const std::map<std::string, std::size_t> instance_view = {{"instance10", 0}, {"instance30", 2}};
  int library_text = 0;
  {
    pcl::visualization::PCLVisualizer empty("test", false);
    library_text = textActors(empty);  // its frame-rate counter
  }
  for (const DisplayStyle style : {DisplayStyle::plain, DisplayStyle::legible}) {
    const bool plain = style == DisplayStyle::plain;
    SCOPED_TRACE(plain ? "plain" : "legible");
    DisplayInput input = s.input;
    input.style = style;
    pcl::visualization::PCLVisualizer viewer("test", false);
    drawResults(viewer, input);
    EXPECT_EQ(viewer.getCloudActorMap()->size(), 3u);

    const DrawnCloud scene = drawnCloud(viewer, "scene_cloud");
    ASSERT_EQ(scene.points.size(), s.input.scene->size());
    ASSERT_EQ(scene.colours.size(), scene.points.size());
    const std::size_t white = static_cast<std::size_t>(
        std::count_if(scene.colours.begin(), scene.colours.end(),
                      [](const InstanceColour& c) { return c.r == 255 && c.g == 255 && c.b == 255; }));
    EXPECT_EQ(white == scene.colours.size(), plain) << white << " of " << scene.colours.size() << " white";
    EXPECT_EQ(scene.point_size == 1.0, plain) << scene.point_size;

    for (const auto& entry : instance_view) {
      SCOPED_TRACE(entry.first);
      const DrawnCloud copy = drawnCloud(viewer, entry.first);
      const Cloud& points = *s.input.views[entry.second].points;
      ASSERT_EQ(copy.points.size(), points.size());
      ASSERT_EQ(copy.colours.size(), points.size());
      Cloud placed;
      pcl::transformPointCloud(points, placed, s.records[entry.second].poses[0]);
      std::size_t red = 0, at_pose = 0;
      for (std::size_t k = 0; k < points.size(); ++k) {
        red += copy.colours[k].r == 255 && copy.colours[k].g == 0 && copy.colours[k].b == 0;
        at_pose += (copy.points[k] - placed[k].getVector3fMap()).norm() < 1e-6f;
      }
      EXPECT_EQ(red == points.size(), plain) << red << " of " << points.size() << " pure red";
      EXPECT_EQ(at_pose == points.size(), plain) << at_pose << " of " << points.size() << " exactly at the pose";
      EXPECT_EQ(copy.point_size == 1.0, plain) << copy.point_size;
    }

    const std::vector<double> axes = axesSizes(viewer);
    ASSERT_EQ(axes.size(), 3u);
    const auto about = [](double extent, double size) { return extent >= size && extent <= 1.05 * size; };
    const bool fixed = about(axes[0], 0.05) && about(axes[1], 0.05) && about(axes[2], 0.1);
    EXPECT_EQ(fixed, plain) << axes[0] << " " << axes[1] << " " << axes[2];

    EXPECT_EQ(textActors(viewer) - library_text, plain ? 0 : 2);
    EXPECT_EQ(legend(viewer).size(), plain ? 0u : 2u);
  }
}

// In the picture: in the plain window the scene's pixels are pure white and
// the instances' pure red, with no grey of a shaded scene or of a legend.
TEST_F(ViewerTest, PlainSnapshotIsPureWhiteAndRedWhereTheLegibleOneIsShaded) {
  Scenario s = plainThreeViews();
  const auto exactly = [](int r, int g, int b) {
    return [r, g, b](const unsigned char* p) { return p[0] == r && p[1] == g && p[2] == b; };
  };
  const auto grey = [](const unsigned char* p) { return p[0] == p[1] && p[1] == p[2] && p[0] > 0 && p[0] < 255; };
  for (const DisplayStyle style : {DisplayStyle::plain, DisplayStyle::legible}) {
    const bool plain = style == DisplayStyle::plain;
    SCOPED_TRACE(plain ? "plain" : "legible");
    s.input.style = style;
    const Picture scene_only = snapshot(s.input, {});
    const Picture with_instances = snapshot(s.input, s.records);
    ASSERT_EQ(scene_only.width, 1024);
    ASSERT_EQ(with_instances.width, 1024);
    EXPECT_EQ(count(scene_only, exactly(255, 255, 255)) > 1000, plain);
    EXPECT_EQ(count(with_instances, exactly(255, 0, 0)) > 500, plain);
    EXPECT_EQ(count(scene_only, grey) + count(with_instances, grey) == 0, plain);
    EXPECT_EQ(count(scene_only, grey) > 1000, !plain);
  }
}

TEST_F(ViewerTest, CollidingDisplayNumbersKeepEveryInstance) {
  Scenario s = plainThreeViews();
  s.input.records.assign(2, chave{});
  for (int i = 0; i < 11; ++i) s.input.records[0].poses.push_back(pose({0, 0, 1}, 10.0f * i, {0.02f * i, 0, 0}));
  s.input.records[1].poses.push_back(pose({0, 0, 1}, 5.0f, {0, 0.1f, 0}));
  pcl::visualization::PCLVisualizer viewer("test", false);
  drawResults(viewer, s.input);
  const auto clouds = viewer.getCloudActorMap();
  EXPECT_EQ(clouds->size(), 13u);  // the scene and twelve instances
  for (const auto& view : instanceIds({11, 1}))
    for (const InstanceIds& id : view) {
      EXPECT_EQ(clouds->count(id.cloud), 1u) << id.cloud;
      EXPECT_TRUE(viewer.contains(id.axes)) << id.axes;
    }
  EXPECT_EQ(clouds->count("instance1_0"), 1u);
  EXPECT_TRUE(viewer.contains("reference"));
  EXPECT_EQ(clouds->count("scene_cloud"), 1u);
}

TEST_F(ViewerTest, ExtrasAppearInTheirOwnColoursOnlyWhenAskedFor) {
  Scenario s = plainThreeViews();
  // Keypoints every fourth point; the plate's instance matched ten of them.
  for (ViewDisplayData& view : s.input.views) {
    Cloud::Ptr model_keypoints(new Cloud), scene_keypoints(new Cloud);
    for (std::size_t k = 0; k < view.points->size(); k += 4) model_keypoints->push_back((*view.points)[k]);
    for (std::size_t k = 0; k < s.input.scene->size(); k += 20) scene_keypoints->push_back((*s.input.scene)[k]);
    view.model_keypoints = model_keypoints;
    view.scene_keypoints = scene_keypoints;
  }
  for (int k = 0; k < 10; ++k)
    s.records[0].instance_correspondences[0].push_back(pcl::Correspondence(k * 3, k * 5, 0.1f));
  // A normal per scene point; the first hundred could not be estimated.
  pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
  for (std::size_t k = 0; k < s.input.scene->size(); ++k)
    normals->push_back(k < 100 ? pcl::Normal(NAN, NAN, NAN) : pcl::Normal(0, 0, 1));
  s.input.scene_normals = normals;

  auto colour = [](const ExtraColour& c) {
    return [c](const unsigned char* p) { return near(p, c.r, c.g, c.b); };
  };
  struct Case {
    bool keypoints, correspondences, normals;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                       Case{false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "-k " << c.keypoints << " -c " << c.correspondences << " -n " << c.normals);
    ViewerOptions options;
    options.show_keypoints = c.keypoints;
    options.show_correspondences = c.correspondences;
    options.show_normals = c.normals;
    const Picture picture = snapshot(s.input, s.records, options);
    ASSERT_GT(picture.width, 0);
    EXPECT_EQ(count(picture, colour(kSceneKeypointColour)) > 100, c.keypoints);
    EXPECT_EQ(count(picture, colour(kModelKeypointColour)) > 30, c.keypoints);
    EXPECT_EQ(count(picture, colour(kCorrespondenceColour)) > 100, c.correspondences);
    EXPECT_EQ(count(picture, colour(kNormalColour)) > 100, c.normals);
    EXPECT_GT(count(picture, isRed), 500u);  // the instances stay red under every flag
  }
}

TEST_F(ViewerTest, WindowShowsTheResultsUntilTheUserClosesIt) {
  const Scenario s = plainThreeViews();
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "key q" : "close button");
    DisplayInput shown = s.input;
    shown.records = s.records;
    // The user: waits until the window shows red instances, keeps that
    // screenshot, then quits. Gives up after about a minute so that a broken
    // window fails the test instead of hanging it.
    const std::string shot = dir_ + "/window.png";
    ::unlink(shot.c_str());
    std::thread user([&] {
      unsigned long window = 0;
      for (int attempt = 0; attempt < 300; ++attempt) {
        window = findWindow("Correspondence Grouping");
        if (window && std::system(("import -window root png24:" + shot + " 2>/dev/null").c_str()) == 0 &&
            count(readPng(shot), isRed) > 300)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (by_key) {
        const std::string xdotool = "xdotool mousemove --window " + std::to_string(window) + " 20 20 key q";
        EXPECT_EQ(std::system(xdotool.c_str()), 0);
      } else {
        requestClose(window);
      }
    });
    EXPECT_EQ(showWithoutLibraryLeaks(shown), 0);
    user.join();
    const Picture picture = readPng(shot);
    EXPECT_GT(count(picture, isWhite), 100u);
    EXPECT_GT(count(picture, isRed), 300u);
  }
}

// ---------------------------------------------------------------- without a display

// The report stays whole on standard output; the notice is the one line on
// standard error.
TEST(NoDisplay, RunEndsNormallyWithOneLineAfterItsReport) {
  const std::string dir = makeTempDir();
  writeCloud(dir + "/scene.pcd", gridCloud(4, 4, 0.01f));
  const std::string report = "Time loading Files:  # ms\n\nLoading 0 models\n";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> extra_args;
    int status;
    std::string notice;
  };
  const std::string snapshot_line =
      "viewmatch: --snapshot out.png: rendering needs a graphical display (DISPLAY is not set or cannot be "
      "opened); run under a virtual one, e.g. xvfb-run -a\n";
  const Case cases[] = {
      {{"DISPLAY"}, {}, 0, kNoWindowLine},
      {{"DISPLAY=:4093"}, {}, 0, kNoWindowLine},  // a display nobody serves
      {{"DISPLAY"}, {"--snapshot", "out.png"}, 255, snapshot_line},
      {{"DISPLAY=:4093"}, {"--snapshot", "out.png"}, 255, snapshot_line},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"scene.pcd"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const ToolRun run = runViewmatch(args, dir, c.env);
    EXPECT_EQ(run.status, c.status) << c.env[0];
    // A snapshot that cannot be made is refused before any work.
    const std::string before = c.extra_args.empty() ? report : "Time loading Files:  # ms\n\n";
    EXPECT_EQ(maskTimings(run.out), before) << c.env[0];
    EXPECT_EQ(run.err, c.notice) << c.env[0];
  }
}

// ---------------------------------------------------------------- the whole tool

// A run that finds the object, with a scene file whose VIEWPOINT is a real
// capture's, writes its picture with the instances in red; the same run
// without a display prints the same report, then the one line, and ends with 0.
TEST(EndToEnd, FoundObjectIsPicturedAndTheReportComesFirst) {
  const VirtualDisplay x_server;
  const RunDir dir = makeRunDir();
  const auto model = bumpySurface(0.15f, 0.0025f);
  const Eigen::Matrix4f truth = rigidPose({1, 2, 0.5f}, 35.0f, {0.3f, -0.1f, 0.6f});
  pcl::PointCloud<pcl::PointXYZ> scene;
  pcl::transformPointCloud(model, scene, truth);
  scene.sensor_origin_ = Eigen::Vector4f(0.1f, -0.2f, 0.3f, 0.0f);
  scene.sensor_orientation_ = Eigen::Quaternionf(0.0f, 1.0f, 0.0f, 0.0f);
  writeCloud(dir.work() + "/scene.pcd", scene);
  writeCloud(dir.modelPath(0), withViewpoint(model, 0, 0, 1));
  for (int i = 1; i < 41; ++i) writeCloud(dir.modelPath(i), pcl::PointCloud<pcl::PointWithViewpoint>());

  // Mesa's software renderer leaves allocations behind whose library is gone
  // when LeakSanitizer reports (see showWithoutLibraryLeaks): in a sanitizer
  // build the rendering run is not leak-checked; the headless run still is.
  const std::vector<std::string> display = {"DISPLAY=" + x_server.name(), "LSAN_OPTIONS=detect_leaks=0"};
  const ToolRun found = runViewmatch({"scene.pcd", "--md", "m", "--snapshot", "found.png"}, dir.work(), display, 600);
  const ToolRun headless = runViewmatch({"scene.pcd", "--md", "m"}, dir.work(), {"DISPLAY"}, 600);
  ASSERT_EQ(found.status, 0) << found.out;
  EXPECT_EQ(headless.status, 0);

  const auto views = parseConsole(found.out);
  ASSERT_EQ(views.size(), 41u);
  ASSERT_FALSE(views[0].instances.empty()) << found.out;
  EXPECT_EQ(maskTimings(headless.out), maskTimings(found.out));
  // The empty views make PCL complain first; the notices come last.
  const auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(endsWith(headless.err, std::string("\n") + kNoWindowLine));
  EXPECT_TRUE(endsWith(found.err, "\nviewmatch: wrote the snapshot found.png\n"));
  EXPECT_EQ(found.err.find("result window"), std::string::npos);

  // Where the copies lie against their objects is checked above, at known
  // poses; the poses found here are the recognition's own, duplicates and all.
  const Picture picture = readPng(dir.work() + "/found.png");
  EXPECT_GT(count(picture, isWhite), 1000u);
  EXPECT_GT(count(picture, isRed), 1000u);

  // The original pipeline's picture is the plain one: no grey of a shaded
  // scene or a legend; the recommended mode's is shaded.
  const auto grey = [](const unsigned char* p) { return p[0] == p[1] && p[1] == p[2] && p[0] > 0 && p[0] < 255; };
  EXPECT_EQ(count(picture, grey), 0u);
  const ToolRun recommended =
      runViewmatch({"scene.pcd", "--md", "m", "--auto", "--snapshot", "auto.png"}, dir.work(), display, 600);
  ASSERT_EQ(recommended.status, 0) << recommended.err;
  EXPECT_GT(count(readPng(dir.work() + "/auto.png"), grey), 1000u);
}

}  // namespace
