// viewmatch-views: count, viewpoints, spacing and placement of the points of the
// views it renders, mesh formats and units, and its refusals.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <pcl/kdtree/kdtree_flann.h>

#include "classic/resolution.h"
#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "common/point_model.h"
#include "common/primitives.h"
#include "common/ray_caster.h"
#include "common/sphere.h"
#include "io/pcd_loading.h"
#include "testkit/tool_runner.h"

namespace {

const std::string kViews = VIEWMATCH_VIEWS_BINARY;

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

pcl::PointCloud<pcl::PointWithViewpoint> loadView(const std::string& path) {
  pcl::PointCloud<pcl::PointWithViewpoint> cloud;
  EXPECT_TRUE(loadPcdFile(path, cloud)) << path;
  return cloud;
}

double resolution(const pcl::PointCloud<pcl::PointWithViewpoint>& view) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : view) xyz->push_back(pcl::PointXYZ(p.x, p.y, p.z));
  return computeCloudResolution(xyz);
}

// A 0.12 x 0.08 x 0.05 box centred on (0.3, -0.2, 0.1), so that the centre of the
// views is not the origin.
Mesh offsetBox() {
  Mesh box = makeBox(0.12, 0.08, 0.05);
  for (auto& v : box.vertices) v += Eigen::Vector3f(0.3f, -0.2f, 0.1f);
  return box;
}

TEST(ModelViews, BoxViewsHaveTheirViewpointSpacingAndLieOnTheVisibleFaces) {
  const std::string dir = makeTempDir();
  ASSERT_TRUE(saveMeshPly(dir + "/box.ply", offsetBox(), nullptr));
  const ToolRun run = runProgram(kViews, {"box.ply", "views", "--spacing", "0.002", "--distance", "0.5"}, dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const Eigen::Vector3d centre(0.3, -0.2, 0.1);
  const Eigen::Vector3d half(0.06, 0.04, 0.025);
  const auto directions = fibonacciSphere(41);
  EXPECT_FALSE(exists(dir + "/views/41.pcd"));
  for (int k = 0; k < 41; ++k) {
    SCOPED_TRACE("view " + std::to_string(k));
    const auto view = loadView(dir + "/views/" + std::to_string(k) + ".pcd");
    ASSERT_GT(view.size(), 500u);
    // The file's own sensor pose is neutral: the points are in the mesh's frame.
    EXPECT_EQ(view.sensor_origin_, Eigen::Vector4f::Zero());
    EXPECT_TRUE(view.sensor_orientation_.coeffs().isApprox(Eigen::Quaternionf::Identity().coeffs()));
    const Eigen::Vector3d vp(view[0].vp_x, view[0].vp_y, view[0].vp_z);
    EXPECT_NEAR((vp - centre).norm(), 0.5, 1e-5);
    EXPECT_NEAR((vp - centre).normalized().dot(directions[static_cast<std::size_t>(k)]), 1.0, 1e-6);
    std::size_t off_surface = 0, facing_away = 0, different_vp = 0;
    for (const auto& p : view) {
      if (p.vp_x != view[0].vp_x || p.vp_y != view[0].vp_y || p.vp_z != view[0].vp_z) ++different_vp;
      const Eigen::Vector3d q = Eigen::Vector3d(p.x, p.y, p.z) - centre;
      // On the box's surface: on one face, within the others.
      const Eigen::Vector3d ratio = q.cwiseAbs().cwiseQuotient(half);
      int axis = 0;
      ratio.maxCoeff(&axis);
      if (std::abs(ratio[axis] - 1) > 1e-4) ++off_surface;
      // That face turns toward the camera.
      if ((q[axis] > 0 ? 1 : -1) * (vp - centre - q)[axis] <= 0) ++facing_away;
    }
    EXPECT_EQ(different_vp, 0u);
    EXPECT_EQ(off_surface, 0u);
    EXPECT_EQ(facing_away, 0u);
    // The spacing holds at the centre's distance: nearer faces (down to 0.5 minus
    // the box's half diagonal) are denser, tilted ones stretch the grid in one
    // direction only.
    EXPECT_GT(resolution(view), 0.002 * (0.5 - half.norm()) / 0.5);
    EXPECT_LT(resolution(view), 0.0026);
  }
}

TEST(ModelViews, ViewCountOptionAndUnitsOfTheMesh) {
  // A sphere of radius 50 in millimetres and the same one in metres: with the
  // default options both get views whose spacing is a hundredth of the diameter
  // and whose points lie on the sphere.
  struct Case {
    std::string mesh;
    double radius;
  };
  for (const Case& c : {Case{"@sphere:50", 50.0}, Case{"@sphere:0.05", 0.05}}) {
    SCOPED_TRACE(c.mesh);
    const std::string dir = makeTempDir();
    const ToolRun run = runProgram(kViews, {c.mesh, dir + "/v", "--views", "3"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists(dir + "/v/3.pcd"));
    for (int k = 0; k < 3; ++k) {
      const auto view = loadView(dir + "/v/" + std::to_string(k) + ".pcd");
      ASSERT_FALSE(view.empty());
      const Eigen::Vector3d vp(view[0].vp_x, view[0].vp_y, view[0].vp_z);
      EXPECT_NEAR(vp.norm(), 6 * c.radius, 1e-3 * c.radius);  // 3 x diameter
      double worst = 0;
      for (const auto& p : view) worst = std::max(worst, std::abs(Eigen::Vector3d(p.x, p.y, p.z).norm() - c.radius));
      // The middle of a facet of a 48 x 24 segment sphere lies about
      // r (pi / 48)^2 = 0.0043 r inside it.
      EXPECT_LT(worst, 0.005 * c.radius);
      const double spacing = c.radius / 50;
      EXPECT_GT(resolution(view), 0.9 * spacing);
      EXPECT_LT(resolution(view), 1.3 * spacing);
    }
  }
}

// The views of one 0.12 x 0.08 x 0.05 box, whatever unit its mesh is in, come
// out in metres with the mesh's unit given; a size implausible for metres
// (after scaling) is warned about in one line, and the views are still made.
TEST(ModelViews, ScaleAndUnitTurnTheMeshIntoMetres) {
  struct Case {
    std::string mesh;
    std::vector<std::string> options;
    Eigen::Vector3d size;
    bool warns;
  };
  const Eigen::Vector3d box(0.12, 0.08, 0.05);
  const std::vector<Case> cases = {
      {"@box:0.12,0.08,0.05", {}, box, false},
      {"@box:120,80,50", {"--unit", "mm"}, box, false},
      {"@box:12,8,5", {"--unit", "cm"}, box, false},
      {"@box:0.12,0.08,0.05", {"--unit", "m"}, box, false},
      {"@box:120,80,50", {"--scale", "0.001"}, box, false},
      {"@box:0.12,0.08,0.05", {"--scale", "2"}, 2 * box, false},
      {"@box:120,80,50", {}, 1000 * box, true},                     // millimetres read as metres
      {"@box:0.12,0.08,0.05", {"--unit", "mm"}, box / 1000, true},  // metres read as millimetres
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mesh + (c.options.empty() ? "" : " " + c.options[0] + " " + c.options[1]));
    const std::string dir = makeTempDir();
    std::vector<std::string> args = {c.mesh, dir + "/v", "--views", "6"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = runProgram(kViews, args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("viewmatch-views: warning: the mesh '" + c.mesh + "' is ") == 0, c.warns) << run.err;
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e30), hi = -lo;
    for (int k = 0; k < 6; ++k) {
      const auto view = loadView(dir + "/v/" + std::to_string(k) + ".pcd");
      ASSERT_FALSE(view.empty());
      // The camera stands at 3 diameters in the output's unit too.
      EXPECT_NEAR(Eigen::Vector3d(view[0].vp_x, view[0].vp_y, view[0].vp_z).norm(), 3 * c.size.norm(),
                  1e-4 * c.size.norm());
      for (const auto& p : view) {
        lo = lo.cwiseMin(Eigen::Vector3d(p.x, p.y, p.z));
        hi = hi.cwiseMax(Eigen::Vector3d(p.x, p.y, p.z));
      }
    }
    // The views together span the box, short by at most about a point spacing
    // (a hundredth of the diameter) at its edges.
    const Eigen::Vector3d measured = hi - lo;
    for (int a = 0; a < 3; ++a) {
      EXPECT_LE(measured[a], c.size[a] * (1 + 1e-5)) << a;
      EXPECT_GE(measured[a], c.size[a] - 0.02 * c.size.norm()) << a;
    }
  }
}

TEST(ModelViews, PlyObjAndStlGiveTheSameViews) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/t.obj",
            "# two triangles of a unit square, written as one quad\n"
            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
  writeFile(dir + "/t.stl",
            "solid t\n"
            " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 1 1 0\n  endloop\n endfacet\n"
            " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 1 0\n   vertex 0 1 0\n  endloop\n endfacet\n"
            "endsolid t\n");
  Mesh square;
  ASSERT_TRUE(loadMesh(dir + "/t.obj", square, nullptr));
  ASSERT_TRUE(saveMeshPly(dir + "/t.ply", square, nullptr));
  std::vector<std::size_t> sizes;
  for (const std::string name : {"t.ply", "t.obj", "t.stl"}) {
    Mesh mesh;
    std::string why;
    ASSERT_TRUE(loadMesh(dir + "/" + name, mesh, &why)) << name << ": " << why;
    EXPECT_EQ(mesh.triangles.size(), 2u) << name;
    // View 0 of two looks at the square from 60 degrees above its plane.
    const ToolRun run = runProgram(kViews, {name, "out-" + name, "--views", "2", "--spacing", "0.05"}, dir);
    ASSERT_EQ(run.status, 0) << name << run.err;
    sizes.push_back(loadView(dir + "/out-" + name + "/0.pcd").size());
  }
  EXPECT_GT(sizes[0], 100u);
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(sizes[2], sizes[0]);
}

TEST(ModelViews, UnusableMeshesAndOptionsAreRefusedInOneLine) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/empty.ply", "");
  writeFile(dir + "/text.ply", "this is not a mesh\n");
  writeFile(dir + "/points.obj", "v 0 0 0\nv 1 0 0\n");
  writeFile(dir + "/shape.xyz", "0 0 0\n");
  ::mkdir((dir + "/folder.ply").c_str(), 0755);
  writeFile(dir + "/flat.obj", "v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 3\n");
  const std::string ply_points = "ply\nformat ascii 1.0\nelement vertex 12\nproperty float x\nproperty float y\n"
                                 "property float z\nend_header\n";
  const std::string pcd_points = "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 12\n"
                                 "HEIGHT 1\nPOINTS 12\nDATA ascii\n";
  std::string nan_rows, same_rows, few_rows;
  for (int i = 0; i < 12; ++i) {
    nan_rows += "nan 0 " + std::to_string(i) + "\n";
    same_rows += "0.5 0.5 0.5\n";
    few_rows += i < 9 ? std::to_string(i) + " 0 0\n" : "0 nan 0\n";
  }
  writeFile(dir + "/nan.ply", ply_points + nan_rows);
  writeFile(dir + "/nan.pcd", pcd_points + nan_rows);
  writeFile(dir + "/few.ply", ply_points + few_rows);
  writeFile(dir + "/same.pcd", pcd_points + same_rows);
  writeFile(dir + "/cut.pcd", pcd_points + "0 0 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"missing.ply", "out"}, "does not exist"},
      {{"empty.ply", "out"}, "is empty"},
      {{"text.ply", "out"}, "no triangle"},
      {{"points.obj", "out"}, "no triangle"},
      {{"shape.xyz", "out"}, "unknown mesh format"},
      {{"folder.ply", "out"}, "not a regular file"},
      {{"flat.obj", "out"}, "no extent"},
      {{"nan.ply", "out"}, "the point model holds no point with finite coordinates"},
      {{"nan.pcd", "out"}, "the point model holds no point with finite coordinates"},
      {{"few.ply", "out"}, "the point model holds 9 points with finite coordinates, fewer than the 10"},
      {{"same.pcd", "out"}, "the point model 'same.pcd' has no extent (all its points coincide)"},
      {{"cut.pcd", "out"}, "cannot read the point model 'cut.pcd'"},
      {{"@cube:1", "out"}, "unknown built-in shape"},
      {{"@box:1,2", "out"}, "@box"},
      {{"@box:1,1,1", "out", "--views", "0"}, "--views"},
      {{"@box:1,1,1", "out", "--spacing", "-1"}, "--spacing"},
      {{"@box:1,1,1"}, "expected a mesh file and an output directory"},
      {{"@box:1,1,1", "out", "--scale", "0"}, "--scale needs a positive number, not '0'"},
      {{"@box:1,1,1", "out", "--scale", "-0.001"}, "--scale needs a positive number"},
      {{"@box:1,1,1", "out", "--scale", "nan"}, "--scale needs a positive number"},
      {{"@box:1,1,1", "out", "--scale", "inf"}, "--scale needs a positive number"},
      {{"@box:1,1,1", "out", "--scale", "mm"}, "--scale needs a positive number"},
      {{"@box:1,1,1", "out", "--scale", "1e300"}, "beyond the range of numbers"},
      {{"@box:1,1,1", "out", "--unit", "km"}, "--unit takes mm, cm or m, not 'km'"},
      {{"@box:1,1,1", "out", "--unit", "MM"}, "--unit takes mm, cm or m"},
      {{"@box:1,1,1", "out", "--unit", "mm", "--scale", "2"}, "--scale and --unit cannot be combined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.says);
    const ToolRun run = runProgram(kViews, c.args, dir);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("viewmatch-views: ", 0), 0u) << run.err;
    EXPECT_FALSE(exists(dir + "/out/0.pcd"));
  }
}

// Point models: samples of a surface with (or without) a normal each.
struct Sample {
  Eigen::Vector3f point;
  Eigen::Vector3f normal;
};

// The faces of the offset box of offsetBox(), sampled on a grid of step h
// that keeps half a step from the edges (no point belongs to two faces).
std::vector<Sample> boxSamples(double h) {
  const Eigen::Vector3d centre(0.3, -0.2, 0.1), half(0.06, 0.04, 0.025);
  std::vector<Sample> out;
  for (int axis = 0; axis < 3; ++axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    const int na = static_cast<int>(std::lround(2 * half[a] / h)), nb = static_cast<int>(std::lround(2 * half[b] / h));
    for (const double side : {-1.0, 1.0}) {
      for (int i = 0; i < na; ++i) {
        for (int j = 0; j < nb; ++j) {
          Eigen::Vector3d q;
          q[axis] = side * half[axis];
          q[a] = -half[a] + (i + 0.5) * 2 * half[a] / na;
          q[b] = -half[b] + (j + 0.5) * 2 * half[b] / nb;
          Eigen::Vector3f n = Eigen::Vector3f::Zero();
          n[axis] = static_cast<float>(side);
          out.push_back({(centre + q).cast<float>(), n});
        }
      }
    }
  }
  return out;
}

// A square plate 60 mm across and 0.4 mm thick: both faces sampled 1 mm apart,
// closer together than any tolerance a depth buffer could tell apart.
std::vector<Sample> thinPlateSamples() {
  std::vector<Sample> out;
  for (const float side : {-1.0f, 1.0f})
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 60; ++j)
        out.push_back({Eigen::Vector3f(-0.03f + 0.001f * i, -0.03f + 0.001f * j, 0.0002f * side),
                       Eigen::Vector3f(0, 0, side)});
  return out;
}

enum class PointFile { ascii_ply, binary_ply, ascii_pcd };

std::string pointFileText(const std::vector<Sample>& samples, PointFile format, bool normals) {
  const std::size_t n = samples.size();
  std::string out;
  const auto number = [](float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return std::string(text);
  };
  if (format == PointFile::ascii_pcd) {
    out = std::string("# .PCD v0.7\nVERSION 0.7\nFIELDS x y z") + (normals ? " normal_x normal_y normal_z" : "") +
          "\nSIZE 4 4 4" + (normals ? " 4 4 4" : "") + "\nTYPE F F F" + (normals ? " F F F" : "") +
          "\nCOUNT 1 1 1" + (normals ? " 1 1 1" : "") + "\nWIDTH " + std::to_string(n) +
          "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(n) + "\nDATA ascii\n";
  } else {
    out = std::string("ply\nformat ") + (format == PointFile::ascii_ply ? "ascii" : "binary_little_endian") +
          " 1.0\nelement vertex " + std::to_string(n) + "\nproperty float x\nproperty float y\nproperty float z\n" +
          "property uchar quality\n" + (normals ? "property float nx\nproperty float ny\nproperty float nz\n" : "") +
          "end_header\n";
  }
  for (const Sample& s : samples) {
    if (format == PointFile::binary_ply) {
      out.append(reinterpret_cast<const char*>(s.point.data()), 12);
      out.push_back('\7');
      if (normals) out.append(reinterpret_cast<const char*>(s.normal.data()), 12);
      continue;
    }
    out += number(s.point.x()) + " " + number(s.point.y()) + " " + number(s.point.z());
    if (format == PointFile::ascii_ply) out += " 7";
    if (normals) out += " " + number(s.normal.x()) + " " + number(s.normal.y()) + " " + number(s.normal.z());
    out += "\n";
  }
  return out;
}

struct PointModelCase {
  const char* name;  // the file's name, its extension the format
  PointFile format;
  bool normals;
};

void PrintTo(const PointModelCase& c, std::ostream* os) { *os << c.name << (c.normals ? " with normals" : ""); }

class PointModelViews : public ::testing::TestWithParam<PointModelCase> {};

using Key = std::tuple<float, float, float>;

// A view of a point model holds model points only, each on a face of the box
// turned toward its camera, thinned to the spacing asked for, and about as
// many as the mesh's own view of the same box.
TEST_P(PointModelViews, DenseBoxIsThinnedToTheVisibleFacesAsItsMeshIs) {
  const PointModelCase& c = GetParam();
  const std::string dir = makeTempDir();
  const auto samples = boxSamples(0.001);
  writeFile(dir + "/" + c.name, pointFileText(samples, c.format, c.normals));
  ASSERT_TRUE(saveMeshPly(dir + "/box.ply", offsetBox(), nullptr));
  const std::vector<std::string> options = {"--spacing", "0.002", "--distance", "0.5", "--views", "6"};
  std::vector<std::string> args = {c.name, "points"};
  args.insert(args.end(), options.begin(), options.end());
  const ToolRun run = runProgram(kViews, args, dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  args = {"box.ply", "mesh"};
  args.insert(args.end(), options.begin(), options.end());
  ASSERT_EQ(runProgram(kViews, args, dir).status, 0);

  std::set<Key> model;
  for (const Sample& s : samples) model.insert(Key(s.point.x(), s.point.y(), s.point.z()));
  const Eigen::Vector3d centre(0.3, -0.2, 0.1), half(0.06, 0.04, 0.025);
  const auto directions = fibonacciSphere(6);
  EXPECT_FALSE(exists(dir + "/points/6.pcd"));
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE("view " + std::to_string(k));
    const auto view = loadView(dir + "/points/" + std::to_string(k) + ".pcd");
    const auto mesh_view = loadView(dir + "/mesh/" + std::to_string(k) + ".pcd");
    ASSERT_GT(view.size(), 500u);
    const Eigen::Vector3d vp(view[0].vp_x, view[0].vp_y, view[0].vp_z);
    EXPECT_NEAR((vp - centre).normalized().dot(directions[static_cast<std::size_t>(k)]), 1.0, 1e-6);
    std::size_t foreign = 0, facing_away = 0, facing_away_inside = 0;
    for (const auto& p : view) {
      if (!model.count(Key(p.x, p.y, p.z))) ++foreign;
      const Eigen::Vector3d q = Eigen::Vector3d(p.x, p.y, p.z) - centre;
      int axis = 0;
      q.cwiseAbs().cwiseQuotient(half).maxCoeff(&axis);
      if ((q[axis] > 0 ? 1 : -1) * (vp - centre - q)[axis] > 0) continue;
      ++facing_away;
      // Without normals a face turned away shows only along the silhouette,
      // where a nearer face is within the depth tolerance of it.
      const double to_edge = std::min(half[(axis + 1) % 3] - std::abs(q[(axis + 1) % 3]),
                                      half[(axis + 2) % 3] - std::abs(q[(axis + 2) % 3]));
      if (to_edge > 0.003) ++facing_away_inside;
    }
    EXPECT_EQ(foreign, 0u);
    if (c.normals) {
      EXPECT_EQ(facing_away, 0u);
    } else {
      EXPECT_EQ(facing_away_inside, 0u);
      EXPECT_LT(facing_away, view.size() / 10);
    }
    // Each point is the model point nearest its pixel's centre: up to half the
    // model's 1 mm spacing off the pixel grid.
    EXPECT_GT(resolution(view), 0.0014);
    EXPECT_LT(resolution(view), 0.0026);
    EXPECT_NEAR(static_cast<double>(view.size()), static_cast<double>(mesh_view.size()), 0.25 * mesh_view.size());
  }
}

// Normals decide what a depth buffer cannot: of a plate thinner than its
// point spacing, only the face turned toward the camera is seen.
// (Without normals both faces of the plate are one surface.)
class ThinPlateViews : public ::testing::TestWithParam<PointModelCase> {};

TEST_P(ThinPlateViews, ShowOnlyTheFaceTowardTheCamera) {
  const PointModelCase& c = GetParam();
  const std::string dir = makeTempDir();
  writeFile(dir + "/" + c.name, pointFileText(thinPlateSamples(), c.format, true));
  const ToolRun run = runProgram(kViews, {c.name, "plate", "--views", "6", "--spacing", "0.002"}, dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE("view " + std::to_string(k));
    const auto view = loadView(dir + "/plate/" + std::to_string(k) + ".pcd");
    ASSERT_GT(view.size(), 50u);
    std::size_t wrong_face = 0;
    for (const auto& p : view)
      if ((p.z > 0) != (view[0].vp_z > 0)) ++wrong_face;
    EXPECT_EQ(wrong_face, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PointModelViews,
                         ::testing::Values(PointModelCase{"box.xyz.ply", PointFile::ascii_ply, true},
                                           PointModelCase{"box-bare.ply", PointFile::binary_ply, false},
                                           PointModelCase{"box-normals.PLY", PointFile::binary_ply, true},
                                           PointModelCase{"box.pcd", PointFile::ascii_pcd, false},
                                           PointModelCase{"box-normals.pcd", PointFile::ascii_pcd, true}));
INSTANTIATE_TEST_SUITE_P(FormatsWithNormals, ThinPlateViews,
                         ::testing::Values(PointModelCase{"plate.ply", PointFile::ascii_ply, true},
                                           PointModelCase{"plate.PLY", PointFile::binary_ply, true},
                                           PointModelCase{"plate.pcd", PointFile::ascii_pcd, true}));

// A model sparser than the spacing asked for keeps its own points: every point
// of a face toward the camera, none of the others.
TEST(PointModelViewsSparse, SparseModelKeepsItsOwnPointsOfTheFacesTowardTheCamera) {
  const std::string dir = makeTempDir();
  const auto samples = boxSamples(0.004);
  const Eigen::Vector3d centre(0.3, -0.2, 0.1), half(0.06, 0.04, 0.025);
  writeFile(dir + "/box.ply", pointFileText(samples, PointFile::binary_ply, true));
  const ToolRun run = runProgram(kViews, {"box.ply", "v", "--spacing", "0.001", "--distance", "0.5", "--views", "8"}, dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::size_t steep = 0;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE("view " + std::to_string(k));
    const auto view = loadView(dir + "/v/" + std::to_string(k) + ".pcd");
    const Eigen::Vector3f vp(view[0].vp_x, view[0].vp_y, view[0].vp_z);
    // Points of a face tilted less than 45 degrees from the camera project
    // at least 2.8 mm apart, more than a pixel (2 mm, half the model's
    // spacing, at the centre's distance; 2.3 mm at the box's far side): none
    // of them shares a pixel with another, so all are kept but those along an
    // edge where the discs of the next face, reaching over it by up to 1.41
    // model spacings (the grid's diagonal), may hide them.
    std::set<Key> kept;
    for (const auto& p : view) kept.insert(Key(p.x, p.y, p.z));
    std::size_t turned_away = 0, lost_inside = 0;
    for (const Sample& s : samples) {
      const Key key(s.point.x(), s.point.y(), s.point.z());
      if (!(s.normal.dot(vp - s.point) > 0)) {
        turned_away += kept.count(key);
        continue;
      }
      if (!(s.normal.dot((vp - s.point).normalized()) > 0.7) || kept.count(key)) {
        steep += kept.count(key);
        continue;
      }
      const Eigen::Vector3d q = s.point.cast<double>() - centre;
      const int axis = s.normal.x() != 0 ? 0 : s.normal.y() != 0 ? 1 : 2;
      const double to_edge = std::min(half[(axis + 1) % 3] - std::abs(q[(axis + 1) % 3]),
                                      half[(axis + 2) % 3] - std::abs(q[(axis + 2) % 3]));
      if (to_edge > 1.42 * 0.004) ++lost_inside;
    }
    EXPECT_EQ(turned_away, 0u);
    EXPECT_EQ(lost_inside, 0u);
    EXPECT_EQ(kept.size(), view.size());
    EXPECT_NEAR(resolution(view), 0.004, 0.0005);
  }
  EXPECT_GT(steep, 1000u);  // points kept of faces toward the camera
}

// The share of the points of `a` within `reach` of some point of `b`.
double shareNear(const pcl::PointCloud<pcl::PointWithViewpoint>& a, const pcl::PointCloud<pcl::PointWithViewpoint>& b,
                 double reach) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : b) cloud->push_back(pcl::PointXYZ(p.x, p.y, p.z));
  pcl::KdTreeFLANN<pcl::PointXYZ> tree;
  tree.setInputCloud(cloud);
  std::vector<int> index(1);
  std::vector<float> distance(1);
  std::size_t near = 0;
  for (const auto& p : a) {
    if (tree.nearestKSearch(pcl::PointXYZ(p.x, p.y, p.z), 1, index, distance) == 1 &&
        std::sqrt(distance[0]) <= reach)
      ++near;
  }
  return a.empty() ? 0.0 : static_cast<double>(near) / static_cast<double>(a.size());
}

// The share of a view's points that its camera sees on `mesh` (they lie on its
// facets): nothing of the mesh nearer along the ray than `tolerance` before them.
double shareSeen(const pcl::PointCloud<pcl::PointWithViewpoint>& view, const Mesh& mesh, double tolerance) {
  const RayCaster caster(mesh);
  std::size_t seen = 0;
  for (const auto& p : view) {
    const Eigen::Vector3d eye(p.vp_x, p.vp_y, p.vp_z);
    const Eigen::Vector3d to = Eigen::Vector3d(p.x, p.y, p.z) - eye;
    RayHit hit;
    if (!caster.cast(eye, to.normalized(), to.norm() + tolerance, hit) || hit.range >= to.norm() - tolerance) ++seen;
  }
  return view.empty() ? 0.0 : static_cast<double>(seen) / static_cast<double>(view.size());
}

// A torus hides part of itself from most viewpoints (the far side of the ring,
// the inside of the tube): the views of a point model of its surface, without
// normals, hold what the mesh's views of the same viewpoints hold, and no more.
TEST(PointModelViewsTorus, PointModelSeesWhatItsMeshSees) {
  const std::string dir = makeTempDir();
  const Mesh torus = makeTorus(0.05, 0.02);
  ASSERT_TRUE(saveMeshPly(dir + "/torus.ply", torus, nullptr));
  // About one point per 1.5 mm square of surface, spread at random.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Sample> samples;
  for (const auto& t : torus.triangles) {
    const Eigen::Vector3d a = torus.vertices[t[0]].cast<double>(), b = torus.vertices[t[1]].cast<double>(),
                          c = torus.vertices[t[2]].cast<double>();
    const double expected = (b - a).cross(c - a).norm() / 2 / (0.0015 * 0.0015);
    const int count = static_cast<int>(expected) + (unit(random) < expected - std::floor(expected) ? 1 : 0);
    for (int k = 0; k < count; ++k) {
      double u = unit(random), v = unit(random);
      if (u + v > 1) u = 1 - u, v = 1 - v;
      samples.push_back({(a + u * (b - a) + v * (c - a)).cast<float>(), Eigen::Vector3f::Zero()});
    }
  }
  writeFile(dir + "/torus-points.ply", pointFileText(samples, PointFile::binary_ply, false));
  for (const std::string name : {"torus.ply", "torus-points.ply"}) {
    const ToolRun run = runProgram(kViews, {name, "v-" + name, "--views", "8", "--spacing", "0.002"}, dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE("view " + std::to_string(k));
    const auto mesh_view = loadView(dir + "/v-torus.ply/" + std::to_string(k) + ".pcd");
    const auto point_view = loadView(dir + "/v-torus-points.ply/" + std::to_string(k) + ".pcd");
    // Hardly a point of a hidden part: but for a band along the silhouettes
    // (up to half a pixel inside them the pixel's centre sees past the tube),
    // the camera sees each point itself. Before the discs' radii followed the
    // random sampling's holes, a quarter of the points was seen through them.
    EXPECT_GT(shareSeen(point_view, torus, 0.0005), 0.95);
    // And what the mesh shows is covered.
    EXPECT_GT(shareNear(mesh_view, point_view, 0.004), 0.97);
  }
}

}  // namespace
