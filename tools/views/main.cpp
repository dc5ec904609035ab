// viewmatch-views MODEL OUTDIR: renders the model views of a mesh or a point
// model as OUTDIR/0.pcd, OUTDIR/1.pcd, ... for viewmatch's fixed model list.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <pcl/io/pcd_io.h>

#include "classic/resolution.h"
#include "common/files.h"
#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "common/model_views.h"
#include "common/options.h"
#include "common/point_model.h"
#include "common/progress.h"
#include "io/atomic_file.h"

namespace {

// Turns one mesh or point model into a numbered set of partial views, one PCD file each. Control
// goes from main through runTool to run, which parses the options, loads and scales the model, and
// plans the cameras into a ViewSetup. The plan and the output paths are checked before rendering
// starts, so a bad request fails early. All views are rendered into memory first, then saved one
// by one, and surplus numbered files are removed last. Both kinds of model share the planning
// result, the checks and the saving; only loading, planning and rendering differ.
const char* const kTool = "viewmatch-views";

void showHelp() {
  std::cout << "Usage: viewmatch-views MODEL OUTDIR [--scale S | --unit mm|cm|m] [--spacing S] [--distance D]\n"
               "                       [--views N]\n"
               "\n"
               "Renders N partial views (41 by default) of a mesh (PLY, OBJ, STL or OFF, or a\n"
               "built-in shape such as @box:0.1,0.2,0.3) or of a point model (a PLY file of\n"
               "vertices without faces, or a PCD file; normals used when present) with a\n"
               "virtual depth camera placed at viewpoints spread evenly on a sphere around\n"
               "it, and writes OUTDIR/0.pcd ... OUTDIR/<N-1>.pcd\n"
               "with the fields x y z vp_x vp_y vp_z: the points in the mesh's own coordinates,\n"
               "and the view's camera position. Lengths, the options' too, are in the mesh's\n"
               "unit; with --unit in metres, with --scale in the mesh's unit times S. A mesh\n"
               "over 10 or under 0.005 across (after scaling) gets a warning on standard error:\n"
               "the views are made all the same, but its unit is likely not what it seems.\n"
               "\n"
               "  --scale S     multiply the mesh's coordinates by S (e.g. 0.001 for millimetres)\n"
               "  --unit U      the mesh's unit, mm, cm or m: its coordinates are turned into metres\n"
               "  --spacing S   point spacing on a surface facing the camera at the object's\n"
               "                centre (default: the mesh's diameter / 100). A point model's\n"
               "                views hold its own points: a model denser than S is thinned\n"
               "                to one point per S x S, a sparser one keeps its own spacing\n"
               "  --distance D  camera distance from the centre of the mesh's bounds\n"
               "                (default: 3 x the mesh's diameter)\n"
               "  --views N     number of views (default 41)\n"
               "\n"
               "A point model's view holds the points on the surface nearest the camera:\n"
               "each point is drawn as a small disc in its tangent plane (its radius the\n"
               "distance to the point's 8th nearest neighbour) into the camera's depth\n"
               "image, and the points at that depth are kept; with\n"
               "normals, only those facing the camera. A point model needs at least 10\n"
               "points with finite coordinates.\n"
               "\n"
               "Each file is written to a temporary file in OUTDIR first and renamed into\n"
               "place when complete. Views of an earlier run beyond the new count (files\n"
               "named <number>.pcd, number >= N) are removed.\n"
               "\n"
            << kExitStatusHelp;
}

std::string shortNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string viewPath(const std::string& dir, std::size_t k) { return dir + "/" + std::to_string(k) + ".pcd"; }

// Removes the files <number>.pcd of `dir` with number >= count: views of an
// earlier run with more of them. Anything else, directories too, stays.
void removeStaleViews(const std::string& dir, std::size_t count) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // At least five characters are needed so that something stands before the extension: a file
    // named just ".pcd" gets dot 0 and is skipped.
    const std::size_t dot = name.size() >= 5 ? name.size() - 4 : 0;
    if (dot == 0 || name.compare(dot, 4, ".pcd") != 0) continue;
    const std::string digits = name.substr(0, dot);
    // Digits only, and at most nine of them, so std::stoul below can neither throw nor overflow.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    // The number is compared, not the text: with count 41, "40.pcd" and "007.pcd" stay while
    // "41.pcd" goes.
    if (std::stoul(digits) < count) continue;
    const std::string path = dir + "/" + name;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link counts as a non-directory and the link
    // is unlinked, not what it points to.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// Declared ahead so that main can pass it to runTool; the definition follows in the reopened
// unnamed namespace.
int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) { return runTool(kTool, run, argc, argv); }

namespace {

int run(int argc, char** argv) {
  const ParsedArgs args = parseArgs(kTool, argc, argv, {"--help"});
  // --help is the only switch handed to parseArgs, so a non-empty list means help was asked for.
  // It is answered before the options and the positional arguments are looked at.
  if (!args.switches.empty()) {
    showHelp();
    return 0;
  }
  ViewOptions options;
  MeshScale scale;
  for (const auto& o : args.options) {
    // The scale options get the first look; only what take() turns down reaches the names below
    // and, at the end, the unknown option error.
    if (scale.take(kTool, o.first, o.second)) continue;
    if (o.first == "--spacing") {
      options.spacing = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--distance") {
      options.distance = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--views") {
      const long n = countValue(kTool, o.first, o.second);
      // The upper bound also keeps the cast to int below free of overflow.
      if (n < 1 || n > 100000) failUsage(kTool, "--views needs a number from 1 to 100000");
      options.count = static_cast<int>(n);
    } else {
      failUsage(kTool, "unknown option " + o.first);
    }
  }
  if (args.positional.size() != 2) failUsage(kTool, "expected a mesh file and an output directory");
  const std::string mesh_path = args.positional[0];
  const std::string out_dir = args.positional[1];

  // A point model is a PCD file or a PLY file without faces; all else is a mesh.
  const bool points = isPointModelFile(mesh_path);
  const std::string what = points ? "point model" : "mesh";
  Mesh mesh;
  PointModel model;
  double model_spacing = 0;
  ViewSetup setup;
  std::string why;
  if (points) {
    if (!loadPointModel(mesh_path, model, &why)) failRun(kTool, "cannot read the point model '" + mesh_path + "': " + why);
    for (auto& p : model.points) {
      // The product is formed in double and rounded to float once. A coordinate of 3e38 scaled by
      // 10 exceeds the float range, about 3.4e38, and is caught by the finiteness check that
      // follows.
      p = (p.cast<double>() * scale.factor()).cast<float>();
      if (!p.allFinite())
        failRun(kTool, "the point model '" + mesh_path + "' scaled by " + std::to_string(scale.factor()) +
                           " has coordinates beyond the range of numbers");
    }
    const double diameter = pointsDiameter(model.points);
    // A zero diameter gets no size warning here, since the extent check further down ends the run
    // with a clearer message.
    if (diameter > 0 && diameter < 1e16) warnIfImplausibleSize(kTool, mesh_path, diameter);
    // Measured after scaling, so the spacing is in the same unit as the points and the length
    // options.
    model_spacing = pointModelSpacing(model);
    setup = planPointViews(model, model_spacing, options);
  } else {
    if (!loadMesh(mesh_path, mesh, &why)) failRun(kTool, "cannot read the mesh '" + mesh_path + "': " + why);
    // Must come before planViews: --spacing and --distance are lengths in the scaled unit, so the
    // plan has to see scaled coordinates.
    scale.apply(kTool, mesh_path, mesh);
    setup = planViews(mesh, options);
  }
  // Written as a negated comparison so that a NaN diameter is refused as well as zero; the size
  // check below does the same.
  if (!(setup.diameter > 0))
    failRun(kTool, "the " + what + " '" + mesh_path + "' has no extent (all its " + (points ? "points" : "vertices") +
                       " coincide)");
  // viewmatch refuses coordinates beyond 1e18: views that reach them (or
  // whose camera stands beyond the float range) could never be read.
  if (!(setup.distance + setup.diameter < 1e18))
    failRun(kTool, "the " + what + " '" + mesh_path + "' is too large: its views would reach beyond 1e18 (diameter " +
                       shortNumber(setup.diameter) + ")");
  // Equality is refused too: with a diameter of 0.2, a distance of 0.1 fails and 0.11 passes.
  if (setup.distance <= setup.diameter / 2) {
    failRun(kTool, "the camera distance must be larger than half the " + what + "'s diameter (" +
                       std::to_string(setup.diameter / 2) + ")");
  }
  // The cast on the first factor makes the whole product double, as it could overflow int. For
  // example, 41 views of 7000 x 7000 give 2.009e9 rays and are refused.
  const double pixels = static_cast<double>(setup.image_size) * setup.image_size * options.count;
  if (pixels > 2e9)
    failRun(kTool, "the point spacing is too fine for this " + what + ": the views would need over 2e9 rays");
  // Created only once the arguments, the model and the plan have passed, so a run refused earlier
  // leaves no new directory behind.
  if (!makeDirectories(out_dir)) failRun(kTool, "cannot create the directory '" + out_dir + "'");
  // Before the rendering: a directory in the way would only be found after it.
  for (int k = 0; k < options.count; ++k) {
    const std::string path = viewPath(out_dir, static_cast<std::size_t>(k));
    if (!targetCanBeReplaced(path, &why)) failRun(kTool, why);
    // Catches a PCD model that lies in OUTDIR under a name about to be written, such as
    // OUTDIR/0.pcd, which saving would replace.
    if (sameFile(path, mesh_path)) failRun(kTool, "cannot write " + path + ": it is the " + what + " read");
  }

  if (points) {
    std::cout << "point model: " << mesh_path << ", " << model.points.size() << " points"
              << (model.normals.empty() ? "" : " with normals") << ", spacing " << model_spacing << ", diameter "
              << setup.diameter;
  } else {
    std::cout << "mesh: " << mesh_path << ", " << mesh.triangles.size() << " triangles, diameter " << setup.diameter;
  }
  // std::endl flushes, so the summary is visible before the long rendering begins.
  std::cout << "\nviews: " << options.count << ", point spacing " << setup.spacing << ", camera distance "
            << setup.distance << ", image " << setup.image_size << " x " << setup.image_size << std::endl;
  Progress progress("rendering views", options.count);
  // Holds progress by reference, so progress must outlive the render call.
  const auto on_view = [&](int done) { progress.update(done); };
  const auto views = points ? renderPointModelViews(model, model_spacing, setup, options.count, on_view)
                            : renderModelViews(mesh, setup, options.count, on_view);
  progress.finish();

  for (std::size_t k = 0; k < views.size(); ++k) {
    // Also guards the views[k][0] reads below. A failure here leaves the views before k already in
    // place and skips the removal of stale files.
    if (views[k].empty()) failRun(kTool, "view " + std::to_string(k) + " sees no surface of the " + what);
    const std::string path = viewPath(out_dir, k);
    std::string why;
    // Receives the temporary path, not the final one; writeFileAtomically needs a true result to
    // count the save as done, and PCL reports success as 0.
    const auto save = [&views, k](const std::string& tmp) {
      return pcl::io::savePCDFileBinaryCompressed(tmp, views[k]) == 0;
    };
    if (!writeFileAtomically(path, save, &why)) failRun(kTool, why);
    // The resolution is computed on a plain XYZ cloud, so the coordinates are copied and the
    // viewpoint fields dropped.
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(views[k], *xyz);
    // The camera position is stored with the points of a view, so the first point is enough to
    // print it.
    std::printf("%s: %zu points, resolution %g, viewpoint (%g, %g, %g)\n", path.c_str(), views[k].size(),
                computeCloudResolution(xyz), views[k][0].vp_x, views[k][0].vp_y, views[k][0].vp_z);
  }
  // Runs only after every new view is saved, so a run that fails midway deletes none of the
  // earlier files.
  removeStaleViews(out_dir, views.size());
  std::fflush(stdout);
  return 0;
}

}  // namespace
