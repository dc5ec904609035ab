// viewmatch-scene OUTDIR --target MESH ...: places meshes at random (seeded) poses
// resting on a plane, renders them from one virtual depth camera, and writes
// OUTDIR/scene.pcd and OUTDIR/truth.json.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pcl/io/pcd_io.h>

#include "classic/resolution.h"
#include "common/depth_camera.h"
#include "common/files.h"
#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "common/options.h"
#include "common/poses.h"
#include "common/primitives.h"
#include "common/progress.h"
#include "common/ray_caster.h"
#include "common/structured_light.h"
#include "common/truth.h"
#include "background.h"
#include "io/atomic_file.h"

namespace {

const char* const kTool = "viewmatch-scene";
constexpr long kMaxCount = 100;    // instances of one mesh
constexpr long kMaxObjects = 200;  // objects in one scene, all meshes together

void showHelp() {
  std::cout <<
      "Usage: viewmatch-scene OUTDIR --target MESH [--count N] [--up AXIS] ...\n"
      "                      [--distractor MESH [--count N] [--up AXIS]] ... [options]\n"
      "\n"
      "Places the meshes at random poses resting on a horizontal plane, renders the\n"
      "scene with one virtual depth camera, and writes OUTDIR/scene.pcd (points in the\n"
      "camera's frame: x right, y down, z forward; the sensor is at the origin, which\n"
      "the header's VIEWPOINT states) and OUTDIR/truth.json (each instance's mesh, pose\n"
      "T_scene_model, diameter and visible share). A pose maps the mesh's own\n"
      "coordinates, those of its model views from viewmatch-views, into the scene.\n"
      "MESH is a PLY, OBJ, STL or OFF file or a built-in shape: @box:SX,SY,SZ,\n"
      "@cylinder:R,H, @sphere:R or @torus:R,r. Lengths, the options' and the built-in\n"
      "shapes' sizes too, are in the meshes' unit; with --unit in metres, with --scale\n"
      "in the meshes' unit times S. A mesh over 10 or under 0.005 across (after\n"
      "scaling) gets a warning on standard error: its unit is likely not what it seems.\n"
      "\n"
      "  --scale S           multiply every mesh's coordinates by S (e.g. 0.001 for\n"
      "                      millimetres)\n"
      "  --unit U            the meshes' unit, mm, cm or m: their coordinates are\n"
      "                      turned into metres\n"
      "  --target MESH       an object to look for (its instances are the truth targets)\n"
      "  --distractor MESH   clutter\n"
      "  --count N           instances of the mesh named just before (default 1, at\n"
      "                      most 100; at most 200 objects in all)\n"
      "  --up AXIS           the mesh's axis that points up: +x -x +y -y +z -z, or any\n"
      "                      (default: any, a random orientation resting on its lowest\n"
      "                      point); the rotation about the vertical is always random\n"
      "  --seed N            random seed (default 1)\n"
      "  --spacing S         point spacing at the centre of the placement area\n"
      "                      (default: the first target's diameter / 100)\n"
      "  --area A            side of the square area the objects are placed in\n"
      "                      (default: from the objects' sizes)\n"
      "  --distance D        camera distance from the centre of the area\n"
      "                      (default: 2.5 x the area's half diagonal)\n"
      "  --elevation DEG     camera elevation above the plane (default 45)\n"
      "  --occlude F         put a wall in front of the first target that hides about\n"
      "                      the share F (0 to 1) of it\n"
      "  --background FRAME  place the objects in a real depth frame instead (an\n"
      "                      organised PCD, one point per pixel): on its largest plane\n"
      "                      where the plane shows all round them, seen by the frame's\n"
      "                      own camera (fitted to its points); each pixel keeps the\n"
      "                      nearer of the frame's surface and the objects', and the\n"
      "                      sensor model applies to the objects' pixels. Points and\n"
      "                      poses are in the camera's frame. Not with --spacing,\n"
      "                      --area, --distance, --elevation or --occlude\n"
      "  --background-camera FX,FY,CX,CY,WIDTH,HEIGHT\n"
      "                      the frame's camera, for a frame that is a list of points\n"
      "                      in the camera's frame rather than one point per pixel\n"
      "  --noise SIGMA       standard deviation of Gaussian noise along each ray\n"
      "                      (default 0)\n"
      "  --dropout P         share of pixels with no return (default 0)\n"
      "  --sensor MODEL      ideal (the default: exact depths, with --noise and\n"
      "                      --dropout as given) or structured-light, a Kinect v1\n"
      "                      class sensor (the scene in metres): depth noise of\n"
      "                      standard deviation 1.425e-3 z^2 (Khoshelham and Elberink\n"
      "                      2012; about 1.4 mm at 1 m), depths on the lattice of a\n"
      "                      disparity measured in 1/8 pixel steps with a 7.5 cm\n"
      "                      baseline and the camera's focal length (z = f b / d; the\n"
      "                      step grows with z^2), and no return at depth edges (a\n"
      "                      4-neighbour more than 6 steps nearer or farther, or with\n"
      "                      no return) nor where the ray meets the surface at more\n"
      "                      than 78 degrees from its normal. Not with --noise.\n"
      "\n"
      "scene.pcd and truth.json are written to temporary files in OUTDIR first and\n"
      "both renamed into place only when both are complete: they always belong to\n"
      "the same run.\n"
      "\n"
   << kExitStatusHelp;
}

// Declared here so that main, which stands outside the unnamed namespace, can hand it to runTool;
// both namespace blocks in this file are the same namespace, so the definition further down
// matches this declaration.
int run(int argc, char** argv);

// One --target or --distractor with the --count and --up that follow it. run turns each request
// into `count` Placed entries that share one loaded mesh.
struct MeshRequest {
  std::string source;
  std::string role;
  long count = 1;
  // Either "any" or one of the six strings upRotation accepts; run checks this while reading the
  // options, so the later call can ignore upRotation's result.
  std::string up = "any";
};

// One instance in the scene. Its world_pose goes through two stages: restingPose first sets the
// mesh on z = 0 around the origin, and run's `place` then adds the position on the area. With
// --background the second stage is skipped and the resting pose goes to placeOnFramePlane instead.
struct Placed {
  std::string source;
  std::string name;
  std::string role;
  std::shared_ptr<const Mesh> mesh;
  double diameter = 0;
  Eigen::Matrix4d world_pose = Eigen::Matrix4d::Identity();  // mesh -> world
  double footprint = 0;  // radius of the circle around its position that it covers on the plane
};

std::string meshName(const std::string& source) {
  // For "@box:1,2,3" the colon is at index 4, so three characters from index 1 give "box". With no
  // colon the count becomes huge and substr stops at the end of the string.
  if (!source.empty() && source[0] == '@') return source.substr(1, source.find(':') - 1);
  // Without a slash find_last_of returns npos, and adding 1 wraps it to 0, which keeps the whole
  // string.
  std::string base = source.substr(source.find_last_of('/') + 1);
  const auto dot = base.find_last_of('.');
  // Only the last extension goes: "parts/cup.v2.ply" gives "cup.v2". A name whose only dot comes
  // first, such as ".ply", stays whole rather than becoming empty.
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The rotation that turns the mesh axis `up` to world +z.
bool upRotation(const std::string& up, Eigen::Matrix3d& r) {
  // Left unset here; an unknown `up` returns before it is read and leaves `r` untouched.
  Eigen::Vector3d axis;
  if (up == "+x") axis = Eigen::Vector3d::UnitX();
  else if (up == "-x") axis = -Eigen::Vector3d::UnitX();
  else if (up == "+y") axis = Eigen::Vector3d::UnitY();
  else if (up == "-y") axis = -Eigen::Vector3d::UnitY();
  else if (up == "+z") axis = Eigen::Vector3d::UnitZ();
  else if (up == "-z") axis = -Eigen::Vector3d::UnitZ();
  else return false;
  // This fixes only where the up axis goes. The turn about the vertical is whatever FromTwoVectors
  // picks, also for "-z", where the two vectors are opposite and many rotations would do; run adds
  // a random turn of its own on top.
  r = Eigen::Quaterniond::FromTwoVectors(axis, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return true;
}

// Rotates the mesh, sets it on the plane z = 0 and measures its footprint around
// the centre of its rotated bounds; returns the pose with the footprint's centre at
// the world origin.
Eigen::Matrix4d restingPose(const Mesh& mesh, const Eigen::Matrix3d& rotation, double& footprint) {
  // The bounds start inside out, so the first vertex replaces both of them.
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d hi = -lo;
  for (const auto& v : mesh.vertices) {
    const Eigen::Vector3d p = rotation * v.cast<double>();
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  // Centres the bounds in x and y and drops the lowest vertex to z = 0. With x from 1 to 5, y from
  // -2 to 0 and z from 3 up, the shift is (-3, 1, -3).
  const Eigen::Vector3d shift(-(lo.x() + hi.x()) / 2, -(lo.y() + hi.y()) / 2, -lo.z());
  footprint = 0;
  // This needs a second pass because the shift is known only once all the vertices have been
  // bounded. A circle that holds the vertices also holds the triangles between them, so edges and
  // faces need no test of their own.
  for (const auto& v : mesh.vertices) {
    const Eigen::Vector3d p = rotation * v.cast<double>() + shift;
    footprint = std::max(footprint, std::hypot(p.x(), p.y()));
  }
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = rotation;
  pose.topRightCorner<3, 1>() = shift;
  return pose;
}

// Slab test: distance along the ray to where it enters the box (given in the
// box's frame by half sizes), or infinity when it misses.
double rayBoxEntry(const Eigen::Vector3d& origin, const Eigen::Vector3d& dir, const Eigen::Vector3d& half) {
  // Starting at 0 rather than at minus infinity ignores what lies behind the origin: an origin
  // inside the box gives 0, and a box wholly behind gives a negative t1 and so a miss.
  double t0 = 0, t1 = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    // A ray parallel to this pair of faces would divide by almost zero. It stays between them for
    // its whole length or never enters, so the origin alone decides.
    if (std::abs(dir[a]) < 1e-15) {
      if (std::abs(origin[a]) > half[a]) return std::numeric_limits<double>::infinity();
      continue;
    }
    // With half size 1, origin -3 and direction 1 the faces are met at 2 and 4. A negative
    // direction yields them in the opposite order, hence the swap.
    double ta = (-half[a] - origin[a]) / dir[a];
    double tb = (half[a] - origin[a]) / dir[a];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
  }
  // The ray is in the box only while it is inside all three slabs, so the latest entry must not
  // come after the earliest exit.
  return t0 <= t1 ? t0 : std::numeric_limits<double>::infinity();
}

// Pixel rectangle that contains the projection of `mesh` placed by `pose`; the
// whole image when some of it lies behind the camera.
void projectedRect(const DepthCamera& camera, const Mesh& mesh, const Eigen::Matrix4d& pose, int& u0, int& u1, int& v0,
                   int& v1) {
  // Set before the vertices are visited, so that the early return below leaves the whole image as
  // the answer.
  u0 = 0, v0 = 0, u1 = camera.width - 1, v1 = camera.height - 1;
  const Eigen::Isometry3d to_camera = camera.pose.inverse();
  double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
  // The optical axis goes through the middle pixel's centre: a width of 579 puts it at u = 289.
  const double cx = (camera.width - 1) / 2.0, cy = (camera.height - 1) / 2.0;
  for (const auto& v : mesh.vertices) {
    const Eigen::Vector3d w = pose.topLeftCorner<3, 3>() * v.cast<double>() + pose.topRightCorner<3, 1>();
    const Eigen::Vector3d c = to_camera * w;
    // A point at or behind the camera has no usable projection, and a triangle reaching there can
    // cover much of the image, so bounds taken from the other vertices could miss pixels.
    if (c.z() <= 1e-9) return;
    const double u = cx + camera.focal * c.x() / c.z();
    const double vv = cy + camera.focal * c.y() / c.z();
    umin = std::min(umin, u), umax = std::max(umax, u), vmin = std::min(vmin, vv), vmax = std::max(vmax, vv);
  }
  // Rounds outwards and adds a pixel of margin before clipping: umin 10.3 gives 9 and umax 20.2
  // gives 22. For a mesh wholly outside the image the limits cross, for instance u0 above u1, and
  // the caller's loops then run over nothing.
  u0 = std::max(0, static_cast<int>(std::floor(umin)) - 1);
  u1 = std::min(camera.width - 1, static_cast<int>(std::ceil(umax)) + 1);
  v0 = std::max(0, static_cast<int>(std::floor(vmin)) - 1);
  v1 = std::min(camera.height - 1, static_cast<int>(std::ceil(vmax)) + 1);
}

// A pixel together with the point it hits. The occluding wall is fitted with both; the truth needs
// only how many there are.
struct SeenPixel {
  int u = 0;
  int v = 0;
  Eigen::Vector3d point;  // world coordinates
};

// The pixels whose ray meets the instance when it is alone in front of the camera.
std::vector<SeenPixel> pixelsSeeingAlone(const DepthCamera& camera, const Placed& p, double max_range) {
  // The pose is baked into the vertices, so the hits come out in world coordinates and
  // projectedRect below gets the identity; passing world_pose there would apply it twice.
  const Mesh placed = transformedMesh(*p.mesh, p.world_pose);
  const RayCaster caster(placed);
  int u0, u1, v0, v1;
  // Only speeds things up: rays outside the rectangle cannot meet the mesh, so the count is the
  // same as over the whole image.
  projectedRect(camera, placed, Eigen::Matrix4d::Identity(), u0, u1, v0, v1);
  std::vector<SeenPixel> pixels;
  RayHit hit;
  for (int v = v0; v <= v1; ++v) {
    for (int u = u0; u <= u1; ++u) {
      if (caster.cast(camera.position(), camera.rayDirection(u, v), max_range, hit)) {
        pixels.push_back(SeenPixel{u, v, hit.point});
      }
    }
  }
  return pixels;
}

// What the truth says of one placed object.
TruthInstance truthOf(const Placed& p, const Eigen::Matrix4d& pose, std::uint64_t points, std::uint64_t seen,
                      std::uint64_t alone) {
  TruthInstance t;
  t.name = p.name;
  t.mesh = p.source;
  t.role = p.role;
  t.diameter = p.diameter;
  t.pose = pose;
  t.points = points;
  // Both counts are of rays, so losses such as dropout lower `points` but not this share: 300
  // pixels seen out of 400 alone give 0.75. An instance that covers no pixel gets 0 instead of a
  // division by zero.
  t.visible_fraction = alone ? static_cast<double>(seen) / alone : 0.0;
  return t;
}

// Writes the scene and its truth, both whole or neither, and says what they hold.
void writeOutputs(const std::string& out_dir, const std::string& scene_path, const std::string& truth_path,
                  const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud, const Truth& truth) {
  if (!makeDirectories(out_dir)) failRun(kTool, "cannot create the directory '" + out_dir + "'");
  std::string why;
  // Each saver gets the temporary path it must write to and reports success as a bool; PCL's
  // writer returns 0 on success, hence the comparison.
  const auto save_scene = [&cloud](const std::string& tmp) {
    return pcl::io::savePCDFileBinaryCompressed(tmp, *cloud) == 0;
  };
  const auto save_truth = [&truth](const std::string& tmp) { return writeTruth(tmp, truth, nullptr); };
  // The summary below is printed only after this has succeeded, so what it names has been written.
  if (!writeFilePairAtomically(scene_path, save_scene, truth_path, save_truth, &why)) failRun(kTool, why);
  std::cout << scene_path << ": " << cloud->size() << " points, resolution " << computeCloudResolution(cloud) << "\n";
  for (const auto& t : truth.instances) {
    std::cout << "  " << t.role << " " << t.name << ": " << t.points << " points, "
              << static_cast<int>(std::lround(100 * t.visible_fraction)) << " % visible\n";
  }
  std::cout << truth_path << std::endl;
}

// The objects set on the plane of a real frame and merged into it.
void placeInFrame(const std::string& frame_path, const std::vector<double>& frame_camera, std::vector<Placed>& objects,
                  double gap, std::uint64_t seed, Random& random, bool structured_light, double noise, double dropout, const std::string& out_dir,
                  const std::string& scene_path, const std::string& truth_path) {
  BackgroundFrame frame;
  std::string why;
  if (!readBackgroundFrame(frame_path, frame_camera, seed, frame, &why)) failRun(kTool, "--background: " + why);
  // Stays in step with `objects`, index by index; the truth below pairs the two lists that way.
  std::vector<FrameObject> placed;
  for (const Placed& p : objects) {
    FrameObject o;
    // A borrowed pointer: the shared_ptr in `objects` keeps the mesh alive, so `objects` must
    // outlive `placed`.
    o.mesh = p.mesh.get();
    // Still the pose from restingPose, around the origin, because run takes this branch before it
    // calls `place`.
    o.resting = p.world_pose;
    o.footprint = p.footprint;
    placed.push_back(o);
  }
  // Sets T_camera_mesh in each entry, which both the merging and the truth below depend on.
  if (!placeOnFramePlane(frame, placed, gap, random, &why)) failRun(kTool, "--background " + frame_path + ": " + why);
  std::cout << "scene: " << objects.size() << " objects on the plane of " << frame_path << ", image " << frame.width
            << " x " << frame.height << std::endl;
  // Also fills in points, seen and alone of each entry, so the truth can only be put together
  // afterwards.
  const auto cloud = mergeIntoFrame(frame, placed, structured_light, noise, dropout, random);
  Truth truth;
  // The bare file name, since both files are written to the same directory.
  truth.scene = "scene.pcd";
  truth.seed = seed;
  truth.points = cloud->size();
  for (std::size_t i = 0; i < objects.size(); ++i)
    truth.instances.push_back(
        truthOf(objects[i], placed[i].T_camera_mesh, placed[i].points, placed[i].seen, placed[i].alone));
  writeOutputs(out_dir, scene_path, truth_path, cloud, truth);
}

}  // namespace

int main(int argc, char** argv) { return runTool(kTool, run, argc, argv); }

namespace {

int run(int argc, char** argv) {
  const ParsedArgs args = parseArgs(kTool, argc, argv, {"--help"});
  // --help is the one switch parseArgs is told about, so a non-empty list means help was asked
  // for, and the other options are not checked.
  if (!args.switches.empty()) {
    showHelp();
    return 0;
  }
  std::vector<MeshRequest> requests;
  std::uint64_t seed = 1;
  // For spacing, area and distance 0 means "not given"; they are worked out below, once the
  // meshes' sizes are known.
  double spacing = 0, area = 0, distance = 0, elevation = 45, occlude = 0, noise = 0, dropout = 0;
  bool structured_light = false;
  std::string background;
  std::vector<double> background_camera;
  std::vector<std::string> scene_options;  // given, of those that shape the synthetic scene
  MeshScale scale;
  for (const auto& o : args.options) {
    // Options that MeshScale takes are finished with here; the chain below sees only the rest.
    if (scale.take(kTool, o.first, o.second)) continue;
    if (o.first == "--target" || o.first == "--distractor") {
      requests.push_back(MeshRequest{o.second, o.first == "--target" ? "target" : "distractor", 1, "any"});
    } else if (o.first == "--count" || o.first == "--up") {
      // Both options change the mesh named last, so "--target a --count 2 --distractor b" asks for
      // two of a and one of b. Before the first mesh there is nothing to change.
      if (requests.empty()) failUsage(kTool, o.first + " must follow a --target or --distractor");
      if (o.first == "--count") {
        requests.back().count = countValue(kTool, o.first, o.second);
        // Placing and rendering grow with the objects: past these a run takes
        // minutes and gigabytes before anything is written.
        if (requests.back().count > kMaxCount)
          failUsage(kTool, "--count takes at most " + std::to_string(kMaxCount) + " instances per mesh");
      } else {
        // Only there to test the axis; the rotation itself is worked out again for each instance.
        Eigen::Matrix3d r;
        if (o.second != "any" && !upRotation(o.second, r)) {
          failUsage(kTool, "--up takes +x, -x, +y, -y, +z, -z or any, not '" + o.second + "'");
        }
        requests.back().up = o.second;
      }
    } else if (o.first == "--background") {
      background = o.second;
    } else if (o.first == "--background-camera") {
      std::stringstream list(o.second);
      std::string item;
      while (std::getline(list, item, ',')) background_camera.push_back(positiveNumber(kTool, o.first, item));
      // The numbers were read as doubles, so whole sizes are checked by comparing with floor. The
      // upper bound keeps width and height well within an int.
      if (background_camera.size() != 6 || background_camera[4] != std::floor(background_camera[4]) ||
          background_camera[5] != std::floor(background_camera[5]) || background_camera[4] > 1e5 ||
          background_camera[5] > 1e5)
        failUsage(kTool, "--background-camera takes FX,FY,CX,CY,WIDTH,HEIGHT (pixels; a whole width and height up to 100000)");
    } else if (o.first == "--seed") {
      seed = static_cast<std::uint64_t>(countValue(kTool, o.first, o.second));
    } else if (o.first == "--spacing") {
      scene_options.push_back(o.first);
      spacing = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--area") {
      scene_options.push_back(o.first);
      area = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--distance") {
      scene_options.push_back(o.first);
      distance = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--elevation") {
      scene_options.push_back(o.first);
      elevation = positiveNumber(kTool, o.first, o.second);
      if (elevation > 90) failUsage(kTool, "--elevation must lie between 0 and 90 degrees");
    } else if (o.first == "--occlude") {
      scene_options.push_back(o.first);
      occlude = nonNegativeNumber(kTool, o.first, o.second);
      if (occlude >= 1) failUsage(kTool, "--occlude needs a share below 1");
    } else if (o.first == "--noise") {
      noise = nonNegativeNumber(kTool, o.first, o.second);
    } else if (o.first == "--dropout") {
      dropout = nonNegativeNumber(kTool, o.first, o.second);
      if (dropout >= 1) failUsage(kTool, "--dropout needs a share below 1");
    } else if (o.first == "--sensor") {
      if (o.second != "ideal" && o.second != "structured-light")
        failUsage(kTool, "--sensor takes ideal or structured-light, not '" + o.second + "'");
      structured_light = o.second == "structured-light";
    } else {
      failUsage(kTool, "unknown option " + o.first);
    }
  }
  // Combinations are checked after the loop, so the order in which the options were given does not
  // matter.
  if (structured_light && noise > 0)
    failUsage(kTool, "--noise cannot be combined with --sensor structured-light, which has its own noise");
  if (background.empty() && !background_camera.empty()) failUsage(kTool, "--background-camera needs --background");
  if (!background.empty() && !scene_options.empty())
    failUsage(kTool, scene_options.front() + " cannot be combined with --background: the frame sets the camera and the plane");
  if (args.positional.size() != 1) failUsage(kTool, "expected one output directory");
  const std::string out_dir = args.positional[0];
  if (requests.empty()) failUsage(kTool, "no mesh to place: give at least one --target or --distractor");
  long objects_asked = 0;
  // The limit per mesh does not bound the total: three meshes with 100 instances each pass the
  // check above and are refused here.
  for (const MeshRequest& req : requests) objects_asked += req.count;
  if (objects_asked > kMaxObjects)
    failUsage(kTool, "at most " + std::to_string(kMaxObjects) + " objects in one scene, not " +
                         std::to_string(objects_asked));
  const std::string scene_path = out_dir + "/scene.pcd";
  const std::string truth_path = out_dir + "/truth.json";
  // Before the rendering: a directory in the way would only be found after it.
  for (const std::string& path : {scene_path, truth_path}) {
    std::string why;
    if (!targetCanBeReplaced(path, &why)) failRun(kTool, why);
    // Renaming the output into place would otherwise replace one of the input meshes.
    for (const MeshRequest& req : requests)
      if (sameFile(path, req.source)) failRun(kTool, "cannot write " + path + ": it is the mesh " + req.source);
  }

  // Read every mesh once.
  Random random(seed);
  std::vector<Placed> objects;
  double first_target_diameter = 0;
  double total_footprint_area = 0;
  double largest_footprint = 0;
  for (const auto& req : requests) {
    // One copy serves all instances of the request, so it is scaled once, and it must not be
    // changed after the instances have measured their footprints on it.
    auto mesh = std::make_shared<Mesh>();
    std::string why;
    if (!loadMesh(req.source, *mesh, &why)) failRun(kTool, "cannot read the mesh '" + req.source + "': " + why);
    scale.apply(kTool, req.source, *mesh);
    const double diameter = meshDiameter(*mesh);
    // Written as a negation so that a NaN diameter is refused too; the next test does the same.
    if (!(diameter > 0)) failRun(kTool, "the mesh '" + req.source + "' has no extent");
    if (!(diameter < 1e16))  // the scene spans many diameters; viewmatch reads up to 1e18
      failRun(kTool, "the mesh '" + req.source + "' is too large: its diameter is beyond 1e16");
    // Taken in command-line order. It sets the default spacing and the gap, so swapping two
    // targets of different size changes the scene.
    if (req.role == "target" && first_target_diameter == 0) first_target_diameter = diameter;
    for (long k = 0; k < req.count; ++k) {
      Placed p;
      p.source = req.source;
      p.name = meshName(req.source);
      p.role = req.role;
      p.mesh = mesh;
      p.diameter = diameter;
      Eigen::Matrix3d r0 = Eigen::Matrix3d::Identity();
      if (req.up == "any") {
        // Each draw advances the shared generator, so the poses for a seed depend on the order of
        // the meshes, their counts and their --up values. An extra draw here would change the rest
        // of the scene as well.
        r0 = random.rotation();
      } else {
        upRotation(req.up, r0);
        // Multiplied from the left, the turn about z comes after the alignment and leaves the up
        // axis vertical.
        r0 = axisAngle(Eigen::Vector3d::UnitZ(), random.uniform(0, 360)) * r0;
      }
      p.world_pose = restingPose(*mesh, r0, p.footprint);
      // The square around the footprint circle, (2r)^2, which allows for the corners that circles
      // leave empty.
      total_footprint_area += 4 * p.footprint * p.footprint;
      largest_footprint = std::max(largest_footprint, p.footprint);
      objects.push_back(p);
    }
  }
  // With distractors only, the first object stands in as the measure of size.
  if (first_target_diameter == 0) first_target_diameter = objects.front().diameter;
  if (spacing == 0) spacing = first_target_diameter / 100;
  // Four objects of footprint 0.1 add up to 0.16, whose root is 0.4, so the side is 0.6. A single
  // one would get 0.3 from that term, and the other term raises it to 0.4.
  if (area == 0) area = std::max(4 * largest_footprint, 1.5 * std::sqrt(total_footprint_area));

  // Place them on the area without overlaps, targets first.
  const double gap = 0.02 * first_target_diameter;
  if (!background.empty()) {
    // Stable, so command-line order survives within the targets and within the rest. The truth
    // lists the instances in this order too.
    std::stable_partition(objects.begin(), objects.end(), [](const Placed& p) { return p.role == "target"; });
    placeInFrame(background, background_camera, objects, gap, seed, random, structured_light, noise, dropout, out_dir, scene_path,
                 truth_path);
    return 0;
  }
  // Only the first `upto` objects are tested: the later ones still have their resting pose around
  // the origin and would block the middle of the area.
  const auto overlaps = [&](const Eigen::Vector2d& c, double r, std::size_t upto) {
    for (std::size_t j = 0; j < upto; ++j) {
      const Eigen::Vector2d cj = objects[j].world_pose.block<2, 1>(0, 3);
      if ((c - cj).norm() < r + objects[j].footprint + gap) return true;
    }
    return false;
  };
  const auto place = [&](std::size_t i) {
    // Draws positions until one is free. The limit ends the search when the area is too crowded,
    // and the number of tries also decides how far the generator has moved on for the next object.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      // Keeps the footprint within the area: side 0.6 and footprint 0.1 give positions within 0.2
      // of the centre. An object wider than the area gets 0 and so can only go in the middle.
      const double half = std::max(0.0, area / 2 - objects[i].footprint);
      const Eigen::Vector2d c(random.uniform(-half, half), random.uniform(-half, half));
      if (!overlaps(c, objects[i].footprint, i)) {
        // Added rather than assigned, because the translation already holds the shift restingPose
        // used to centre the mesh.
        objects[i].world_pose(0, 3) += c.x();
        objects[i].world_pose(1, 3) += c.y();
        return;
      }
    }
    failRun(kTool, "cannot place all objects apart from each other on an area of side " + std::to_string(area) +
                       "; give a larger --area or fewer objects");
  };
  // Must come before placing: targets get the free area first, and the wall below takes objects[0]
  // as the object to hide.
  std::stable_partition(objects.begin(), objects.end(), [](const Placed& p) { return p.role == "target"; });
  for (std::size_t i = 0; i < objects.size(); ++i) place(i);

  // The camera: on the -y side of the area, looking at its centre from above.
  const double half_diagonal = area / std::sqrt(2.0);
  if (distance == 0) distance = 2.5 * half_diagonal;
  const double e = elevation * M_PI / 180;
  const Eigen::Vector3d target_point(0, 0, 0);
  // An elevation of 45 degrees puts the eye at (0, -0.707, 0.707) times the distance; 90 puts it
  // straight above.
  const Eigen::Vector3d eye = target_point + distance * Eigen::Vector3d(0, -std::cos(e), std::sin(e));
  DepthCamera camera;
  camera.pose = lookAt(eye, target_point, Eigen::Vector3d::UnitZ());
  // Neighbouring rays are distance / focal apart at the centre, so this makes them `spacing`
  // apart: distance 1 and spacing 0.002 give a focal length of 500 pixels.
  camera.focal = distance / spacing;
  const double reach = half_diagonal + largest_footprint;
  // The angle that takes in a sphere of radius `reach` around the centre. A camera inside that
  // sphere has no such angle, since asin needs a ratio of at most 1, so it gets 60 degrees to each
  // side.
  const double half_angle = reach < distance ? std::asin(reach / distance) : M_PI / 3;
  const double half_pixels = std::ceil(camera.focal * std::tan(half_angle));
  // Tested before the cast to int, and as a negation so that NaN fails as well.
  if (!(half_pixels < 1e4)) {
    failRun(kTool, "the point spacing is too fine for this scene: the image would need over 4e8 rays");
  }
  // With half angle 30 degrees and focal length 500 this is 2 x 289 + 1 = 579. The odd size gives
  // the optical axis a pixel of its own.
  camera.width = camera.height = 2 * static_cast<int>(half_pixels) + 1;
  const double max_range = 4 * distance + 4 * area;

  // An occluding wall in front of the first target, on the camera's side.
  if (occlude > 0) {
    const std::size_t t = 0;
    // A reference into `objects`: the push_back at the end of this block may move the elements, so
    // it must not be used after that.
    const Placed& target = objects[t];
    // Measured with the target alone, so the share counts what the wall hides and not what other
    // objects already cover.
    const auto seen = pixelsSeeingAlone(camera, target, max_range);
    double height = 0;
    for (const auto& v : target.mesh->vertices) {
      height = std::max(height, (target.world_pose.topLeftCorner<3, 3>() * v.cast<double>() +
                                 target.world_pose.topRightCorner<3, 1>()).z());
    }
    const Eigen::Vector2d centre = target.world_pose.block<2, 1>(0, 3);
    Eigen::Vector2d toward(eye.x() - centre.x(), eye.y() - centre.y());
    toward.normalize();
    // `toward` turned by a quarter so that side, toward and up form a right-handed frame; that
    // makes the matrix built in hiddenShare a proper rotation without mirroring.
    const Eigen::Vector2d side(toward.y(), -toward.x());
    const double thickness = 0.05 * target.diameter;
    // Distance from `centre` to the middle of the wall; half the thickness is included so that the
    // face on the target's side is at footprint + gap.
    const double standoff = target.footprint + gap + thickness / 2;
    // Tall enough to hide every point the camera sees on the target: the height
    // at which each of those rays crosses the wall's front face.
    const Eigen::Vector2d front = centre + (standoff + thickness / 2) * toward;
    double wall_height = height;
    for (const auto& px : seen) {
      const Eigen::Vector3d d = px.point - eye;
      const double across = toward.dot(Eigen::Vector2d(d.x(), d.y()));
      // Such a ray runs along the wall's face or straight down and has no usable crossing.
      if (std::abs(across) < 1e-12) continue;
      // The fraction of the way from the eye to the point at which the ray crosses the front face.
      // An eye at height 1, a point at 0.2 and s = 0.7 need a wall of height 1 - 0.7 x 0.8 = 0.44.
      const double s = toward.dot(front - Eigen::Vector2d(eye.x(), eye.y())) / across;
      wall_height = std::max(wall_height, eye.z() + s * d.z());
    }
    // A small margin, so that the highest of those rays does not just graze the top edge.
    wall_height *= 1.05;
    const double width = 2.5 * target.footprint;
    // The wall covers [offset - width, offset] along `side`; find the offset that
    // hides the wanted share of the pixels that see the target.
    const auto hiddenShare = [&](double offset, Eigen::Matrix4d& pose) {
      const Eigen::Vector2d c = centre + standoff * toward + (offset - width / 2) * side;
      pose = Eigen::Matrix4d::Identity();
      pose.block<2, 1>(0, 0) = side;
      pose.block<2, 1>(0, 1) = toward;
      pose(2, 2) = 1;
      // The box is described around its own centre, so half its height stands it on the plane.
      pose.block<3, 1>(0, 3) = Eigen::Vector3d(c.x(), c.y(), wall_height / 2);
      const Eigen::Matrix3d rt = pose.topLeftCorner<3, 3>().transpose();
      // The eye in the wall's frame. All rays start there, so it is worked out once per trial and
      // only the directions are turned in the loop.
      const Eigen::Vector3d origin = rt * (eye - pose.topRightCorner<3, 1>());
      const Eigen::Vector3d half(width / 2, thickness / 2, wall_height / 2);
      std::size_t hidden = 0;
      for (const auto& px : seen) {
        const Eigen::Vector3d dir = rt * camera.rayDirection(px.u, px.v);
        // A finite entry counts as hidden without comparing it with the distance to the target;
        // this relies on the wall standing on the camera's side.
        if (std::isfinite(rayBoxEntry(origin, dir, half))) ++hidden;
      }
      return seen.empty() ? 0.0 : static_cast<double>(hidden) / seen.size();
    };
    // Bisection on the offset, with r the footprint. The first trial, 0, covers [-2.5 r, 0] along
    // `side`; if that hides too little the next one, r, covers [-1.5 r, r], the full width of a
    // circle of radius r around `centre`.
    double lo = -2 * target.footprint, hi = 2 * target.footprint;
    Eigen::Matrix4d pose;
    // The share moves in steps of one pixel, so it may never equal `occlude`; forty halvings
    // narrow the offset far below a pixel, to the step nearest the wanted share.
    for (int it = 0; it < 40; ++it) {
      const double mid = (lo + hi) / 2;
      if (hiddenShare(mid, pose) < occlude) lo = mid; else hi = mid;
    }
    // Called for its pose: the last trial in the loop was at a different offset from the final
    // middle.
    hiddenShare((lo + hi) / 2, pose);
    Placed wall;
    // to_string keeps six decimals, so the text is rounded; the mesh below is built from the
    // numbers themselves and matches the pose exactly.
    wall.source = "@box:" + std::to_string(width) + "," + std::to_string(thickness) + "," + std::to_string(wall_height);
    wall.name = "wall";
    wall.role = "occluder";
    wall.mesh = std::make_shared<Mesh>(makeBox(width, thickness, wall_height));
    wall.diameter = meshDiameter(*wall.mesh);
    wall.world_pose = pose;
    wall.footprint = 0;
    // As an ordinary entry the wall is rendered, owns its triangles and appears in the truth with
    // a role of its own.
    objects.push_back(wall);
  }

  // One mesh holds the plane and every object; each triangle remembers its owner.
  Mesh world;
  // In step with `objects` and ascending, since the meshes are appended in that order; `owner`
  // depends on both.
  std::vector<std::size_t> first_triangle;
  // A table a little larger than the area; beyond it the camera gets no return.
  const double plane_side = 1.25 * area + 2 * gap;
  Mesh plane;
  plane.vertices = {Eigen::Vector3f(static_cast<float>(-plane_side / 2), static_cast<float>(-plane_side / 2), 0),
                    Eigen::Vector3f(static_cast<float>(plane_side / 2), static_cast<float>(-plane_side / 2), 0),
                    Eigen::Vector3f(static_cast<float>(plane_side / 2), static_cast<float>(plane_side / 2), 0),
                    Eigen::Vector3f(static_cast<float>(-plane_side / 2), static_cast<float>(plane_side / 2), 0)};
  plane.triangles = {{0, 1, 2}, {0, 2, 3}};
  // The plane goes in first, so its two triangles come before first_triangle[0] and belong to no
  // object.
  appendMesh(world, plane);
  for (const auto& p : objects) first_triangle.push_back(appendMesh(world, transformedMesh(*p.mesh, p.world_pose)));
  // The last object whose first triangle is not past the given one. With first triangles {2, 14},
  // triangle 1 gives -1 (the plane), 7 gives object 0 and 14 gives object 1.
  const auto owner = [&](std::size_t triangle) -> int {
    int found = -1;
    for (std::size_t i = 0; i < first_triangle.size(); ++i) {
      if (triangle >= first_triangle[i]) found = static_cast<int>(i);
    }
    return found;
  };

  std::cout << "scene: " << objects.size() << " objects on an area of side " << area << ", camera at distance "
            << distance << ", image " << camera.width << " x " << camera.height << ", spacing " << spacing
            << std::endl;
  // Built once the world is complete; the triangle numbers in its hits are looked up in `world`
  // again below, so nothing may be added or reordered after this.
  const RayCaster caster(world);
  Progress progress("rendering the scene", camera.height);
  const auto samples = renderDepth(caster, camera, max_range, [&](int rows) { progress.update(rows); });
  progress.finish();

  const Eigen::Isometry3d camera_from_world = camera.pose.inverse();
  StructuredLight sensor;
  sensor.focal = camera.focal;
  // The camera's viewing direction in world coordinates. Its dot product with a ray's unit
  // direction turns a range along the ray into a depth.
  const Eigen::Vector3d axis = camera.pose.linear().col(2);
  const auto pixelOf = [&camera](const DepthSample& s) {
    return static_cast<std::size_t>(s.v) * static_cast<std::size_t>(camera.width) + static_cast<std::size_t>(s.u);
  };
  std::vector<bool> at_edge;
  if (structured_light) {
    // Pixels without a sample keep depth 0, which marks them as having no return.
    std::vector<double> depth(static_cast<std::size_t>(camera.width) * static_cast<std::size_t>(camera.height), 0.0);
    // A range of 2 along a ray whose cosine to the axis is 0.8 is a depth of 1.6.
    for (const auto& s : samples) depth[pixelOf(s)] = s.hit.range * s.direction.dot(axis);
    // Done for the whole image before any sample is dropped, because an edge is judged from a
    // pixel's neighbours and on exact depths.
    at_edge = sensor.edgePixels(depth, camera.width, camera.height);
  }
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  // seen_in_scene counts hits before any loss and feeds the visible share; points counts only what
  // ends up in the cloud.
  std::vector<std::uint64_t> points(objects.size(), 0), seen_in_scene(objects.size(), 0);
  for (const auto& s : samples) {
    const int who = owner(s.hit.triangle);
    if (who >= 0) ++seen_in_scene[static_cast<std::size_t>(who)];
    // Draw both random numbers for every pixel so that the noise does not depend
    // on the dropout.
    const double drop = random.uniform();
    const double n = random.normal();
    if (drop < dropout) continue;
    double range = s.hit.range + noise * n;
    if (structured_light) {
      // Left until both numbers are drawn, so that a pixel lost here does not shift the random
      // sequence for those after it.
      if (at_edge[pixelOf(s)]) continue;
      const Eigen::Vector3d normal = triangleNormal(world, s.hit.triangle);
      // A triangle without area has no usable normal, so its pixel is dropped as well.
      if (!normal.allFinite() || sensor.grazing(normal, s.direction)) continue;
      const double along_axis = s.direction.dot(axis);
      // The sensor model works on depth along the axis, not range, and scales the standard normal
      // draw `n` itself; `noise` is 0 in this mode.
      const double z = sensor.measured(s.hit.range * along_axis, n);
      if (!(z > 0)) continue;
      // Back to a range along the same ray, so the error moves the point only along its ray and it
      // still projects to its own pixel.
      range = z / along_axis;
    }
    const Eigen::Vector3d w = camera.position() + range * s.direction;
    const Eigen::Vector3d c = camera_from_world * w;
    cloud->push_back(pcl::PointXYZ(static_cast<float>(c.x()), static_cast<float>(c.y()), static_cast<float>(c.z())));
    if (who >= 0) ++points[static_cast<std::size_t>(who)];
  }
  // Lost pixels leave no placeholder, so the cloud is a plain list in a single row, without NaN
  // points.
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->is_dense = true;
  // The points are already in the camera's frame, so the header's viewpoint has to be the
  // identity; the camera's world pose here would move them a second time.
  cloud->sensor_origin_ = Eigen::Vector4f(0, 0, 0, 0);
  cloud->sensor_orientation_ = Eigen::Quaternionf::Identity();
  // Stops before writeOutputs, so files from an earlier run stay as they were.
  if (cloud->empty()) failRun(kTool, "the camera sees nothing");

  Truth truth;
  truth.scene = "scene.pcd";
  truth.seed = seed;
  truth.points = cloud->size();
  // The poses are taken into the camera's frame to match the cloud. Each object is also cast once
  // more by itself, which gives the pixel count its visible share is measured against.
  for (std::size_t i = 0; i < objects.size(); ++i)
    truth.instances.push_back(truthOf(objects[i], camera_from_world.matrix() * objects[i].world_pose, points[i],
                                      seen_in_scene[i], pixelsSeeingAlone(camera, objects[i], max_range).size()));
  writeOutputs(out_dir, scene_path, truth_path, cloud, truth);
  return 0;
}

}  // namespace
