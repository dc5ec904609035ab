// viewmatch-views: count, viewpoints, spacing and placement of the points of the
// views it renders, mesh formats and units, and its refusals.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "classic/resolution.h"
#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "common/primitives.h"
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

}  // namespace
