/*
 * Turns the program's arguments into the shared settings, leaving a setting untouched when its
 * option is absent. Help is handled first, then the scene file, the switches, the named choices
 * and the numbers. Input that fails a check goes through refuse, which prints the reason and the
 * usage and ends the process, so parseCommandLine returns no error code and its caller needs no
 * check.
 */
#include "config/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <pcl/console/parse.h>

#include "config/settings.h"
#include "pipeline/timing.h"

namespace {

// The views are numbered from zero, so --md yields "../models/0.pcd" up to "../models/40.pcd",
// taken from the working directory.
constexpr int kModelViewCount = 41;

// Since this never returns, callers go straight on after the call without an else or a return.
// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void refuse(const std::string& sentence, char* invocation) {
  std::cout << sentence << std::endl;
  showHelp(invocation);
  std::exit(-1);
}

// PCL's float helper reports a failure for "abc" or "12abc" but still writes 0
// or 12 into the setting, so a typo such as "0,01" would run silently with a
// wrong radius. The whole value must be one finite number.
void parseNumber(int argc, char** argv, const char* option, float& setting) {
  // A negative index means the option was not given, and the setting then keeps the value it had.
  const int index = pcl::console::find_argument(argc, argv, option);
  if (index < 0) return;
  if (index + 1 >= argc) refuse(std::string("Missing value for ") + option + ".", argv[0]);
  const char* text = argv[index + 1];
  char* rest = nullptr;
  // strtof sets errno on a range error but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good value look bad.
  errno = 0;
  const float value = std::strtof(text, &rest);  // checked only; PCL's helper stores it
  // Each test catches a different input: "abc" consumes nothing, "0,01" stops at the comma, "1e50"
  // overflows a float and sets ERANGE, and "inf" or "nan" parse completely but are not finite. The
  // sign and size of a finite value are not judged here.
  if (rest == text || *rest != '\0' || errno == ERANGE || !std::isfinite(value)) {
    refuse(std::string("Invalid value for ") + option + ": \"" + text + "\" is not a finite number.",
           argv[0]);
  }
  pcl::console::parse_argument(argc, argv, option, setting);
}

}  // namespace

// Only prints; the exit status is the caller's choice, 0 for -h and -1 through refuse.
void showHelp(char* invocation) {
  const char* stars = "***************************************************************************";
  std::cout << std::endl;
  std::cout << stars << std::endl;
  std::cout << "*                            Usage Guide                                  *" << std::endl;
  std::cout << stars << std::endl << std::endl;
  std::cout << "Usage: " << invocation << " model_filename.pcd scene_filename.pcd [Options]" << std::endl
            << std::endl;
  std::cout << "Options:" << std::endl;
  std::cout << "     -h:                     Show this help." << std::endl;
  std::cout << "     -k:                     Show used keypoints." << std::endl;
  std::cout << "     -c:                     Show used correspondences." << std::endl;
  std::cout << "     -n:                     Show used Normals." << std::endl;
  std::cout << "     -r:                     Compute the model cloud resolution and multiply" << std::endl;
  std::cout << "                             each radius given by that value." << std::endl;
  std::cout << "     --Keypoints: keypoints downsample algorithm used (default UniformSampling)." << std::endl;
  std::cout << "                  ISS (Intrinsic Shape Signatures)" << std::endl;
  std::cout << "     --Features:  descritor features algorithm used (default SHOT)." << std::endl;
  std::cout << "     --algorithm (Hough|GC): Clustering algorithm used (default Hough)." << std::endl;
  std::cout << "     --model_ss val:         Model uniform sampling radius (default 0.01)" << std::endl;
  std::cout << "     --scene_ss val:         Scene uniform sampling radius (default 0.03)" << std::endl;
  std::cout << "     --rf_rad val:           Reference frame radius (default 0.015)" << std::endl;
  std::cout << "     --descr_rad val:        Descriptor radius (default 0.02)" << std::endl;
  std::cout << "     --cg_size val:          Cluster size (default 0.01)" << std::endl;
  std::cout << "     --cg_thresh val:        Clustering threshold (default 5)" << std::endl;
  std::cout << std::endl;
}

void parseCommandLine(int argc, char** argv) {
  // Must come before the file name check, or asking for help without a scene file would be
  // refused.
  if (pcl::console::find_switch(argc, argv, "-h")) {
    showHelp(argv[0]);
    std::exit(0);
  }

  const std::vector<int> pcd_arguments = pcl::console::parse_file_extension_argument(argc, argv, ".pcd");
  // Exactly one argument may end in .pcd, and it is the scene. The search covers the values of
  // options too, so a second such name anywhere on the command line is refused.
  if (pcd_arguments.size() != 1) refuse("Filenames missing.", argv[0]);
  scene_filename_ = argv[pcd_arguments[0]];

  if (pcl::console::find_switch(argc, argv, "-k")) show_keypoints_ = true;
  if (pcl::console::find_switch(argc, argv, "-c")) show_correspondences_ = true;
  if (pcl::console::find_switch(argc, argv, "-r")) use_cloud_resolution_ = true;
  if (pcl::console::find_switch(argc, argv, "-n")) show_normals_ = true;

  std::string used_algorithm;
  // A result of -1 means the option is absent and the current choice stays. If the option comes
  // last with no value, the string stays empty and is refused like an unknown name. The comparison
  // is exact, so "hough" is refused as well.
  if (pcl::console::parse_argument(argc, argv, "--algorithm", used_algorithm) != -1) {
    if (used_algorithm == "Hough") {
      use_hough_ = true;
    } else if (used_algorithm == "GC") {
      use_hough_ = false;
    } else {
      refuse("Wrong algorithm name.", argv[0]);
    }
  }

  std::string used_keypoint;
  if (pcl::console::parse_argument(argc, argv, "--keypoint", used_keypoint) != -1) {
    if (used_keypoint == "UniformSample") {
      // the default
    } else if (used_keypoint == "ISS") {
      // The two flags change together; setting only the second would leave two keypoint methods
      // selected at once.
      use_uniformsampling = false;
      use_iss = true;
    } else if (used_keypoint == "Harris3D") {
      use_uniformsampling = false;
      use_harris3d = true;
    } else {
      refuse("Wrong Keypoint name.", argv[0]);
    }
  }

  {
    // The braces end this object's life before the numbers are parsed, so it spans only the
    // reading of --md and the building of the path list.
    const ScopedTimingLine timing("Time loading Files:  ");
    if (pcl::console::parse_argument(argc, argv, "--md", model_directory_) != -1) {
      std::cout << "model_directory_=" << model_directory_ << std::endl;
      for (int i = 0; i < kModelViewCount; ++i)
        model_filenames_.push_back("../models/" + std::to_string(i) + ".pcd");
    }
  }

  parseNumber(argc, argv, "--model_ss", model_ss_);
  parseNumber(argc, argv, "--scene_ss", scene_ss_);
  parseNumber(argc, argv, "--rf_rad", rf_rad_);
  parseNumber(argc, argv, "--descr_rad", descr_rad_);
  parseNumber(argc, argv, "--cg_size", cg_size_);
  parseNumber(argc, argv, "--cg_thresh", cg_thresh_);

  pcl::console::parse_argument(argc, argv, "--snapshot", snapshot_filename_);
  // Not in the usage text: recompute the scene's results for every view, to
  // compare with and to measure against.
  if (pcl::console::find_switch(argc, argv, "--no-scene-cache")) reuse_scene_results_ = false;
}
