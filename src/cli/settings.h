#pragma once
// The command line's settings, declared once. Only the command-line parser
// writes them; the driver reads them once, into the recognition library's
// parameters and the window's options, and nothing below the driver reads them.
// Radii and sizes are in the unit of the cloud coordinates; under -r they are
// factors of each model view's resolution instead.

#include <string>
#include <vector>

// --- keypoints
extern float model_ss_;  // model uniform-sampling radius; default 0.005
extern float scene_ss_;  // scene uniform-sampling radius; default 0.005
extern bool use_uniformsampling;  // keypoints by uniform sampling; default true
extern bool use_iss;              // keypoints by intrinsic shape signatures; default false
extern bool use_harris3d;         // keypoints by the Harris 3D detector; default false

// --- descriptors
extern float descr_rad_;  // FPFH support radius; default 0.04

// --- grouping
extern float rf_rad_;     // BOARD reference-frame support radius (Hough); default 0.015
extern float cg_size_;    // Hough bin size / geometric-consistency size; default 0.08
extern float cg_thresh_;  // Hough threshold; truncated to int for geometric consistency; default 40
extern bool use_hough_;   // Hough 3D voting (true) or geometric consistency (false); default true

// --- radius scaling
extern bool use_cloud_resolution_;  // -r: scale the five radii by each model view's resolution

// --- window
extern bool show_keypoints_;        // -k
extern bool show_correspondences_;  // -c
extern bool show_normals_;          // -n
extern std::string snapshot_filename_;  // --snapshot: render the window into this PNG instead

// --- speed
extern bool reuse_scene_results_;  // keep the scene's results from view to view; default true
                                   // (the hidden switch --no-scene-cache clears it, for comparisons)

// --- recommended mode
extern bool auto_radii_;  // --auto (or --robust): radii and threshold from each view's resolution and size
extern bool verify_;      // --verify (or --robust): refine, score and merge every instance
extern float min_score_;  // --min-score: least score of a reported object, in [0, 1]; below 0: the library's default
extern float min_views_;  // --min-views: views whose own matches must find an object, a whole number; 0: the default
extern float seed_;       // --seed: RANSAC's seed, a whole number; below 0: the library's default
extern float search_views_;  // --search-views: views that search for poses (0: all); below 0: the library's default
extern float voted_poses_;   // --voted-poses: voted poses checked per object (0: no voting); below 0: the library's default
extern float level_ratio_;   // --level-ratio: factor within which objects share a voxel, 1 to 4; below 0: the library's default
// --workspace XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX: the box objects can be in, in the
// scene file's frame and unit; only the scene's points inside it are searched.
extern bool workspace_given_;
extern double workspace_[6];
// Which of the six numeric options the command line gave: under --auto those
// keep their given values instead of the derived ones.
struct GivenOptions {
  bool model_ss = false, scene_ss = false, rf_rad = false, descr_rad = false, cg_size = false, cg_thresh = false;
};
extern GivenOptions given_options_;

// --- outputs
extern std::string json_filename_;  // --json: the results as one JSON document, written whole or not at all
extern bool quiet_;  // --quiet: the recommended mode prints only its object lines (and under --scenes, each
                     // scene's name); refusals and warnings still go to standard error

// --- inputs
extern std::string scene_filename_;                // the one .pcd argument
extern std::vector<std::string> model_filenames_;  // the model views, in order
extern std::string model_directory_;               // value of --md, echoed only
extern std::string models_path_;                   // --models: a folder of views or a list file (the first)
// One object of the recommended mode: what --models named (NAME=PATH, or a
// bare PATH named after it; a folder of object folders gives one each).
struct ModelSet {
  std::string name;
  std::string path;                // the folder, list or prepared file
  std::vector<std::string> files;  // its views, in order (none for a prepared file)
  bool prepared = false;           // a file of prepared objects (--save-prepared)
};
extern std::vector<ModelSet> model_sets_;           // in command-line order; their files make model_filenames_
extern std::string scenes_path_;                    // --scenes: a folder of scenes or a list file
extern std::vector<std::string> scene_filenames_;   // the scenes it names, in order
extern std::string save_prepared_filename_;         // --save-prepared: the prepared objects, written whole
// A scene from a depth camera: --depth names the image (it is then also
// scene_filename_); --scenes entries ending in .png, .tif or .tiff are depth
// images too. Both are back-projected with the same intrinsics and scale.
extern std::string depth_filename_;    // --depth: a 16-bit PNG or 32-bit float TIFF
extern bool depth_intrinsics_given_;   // --intrinsics was given
extern double depth_intrinsics_[4];    // --intrinsics FX,FY,CX,CY, in pixels
extern double depth_scale_;            // --depth-scale: cloud units per image unit; default 0.001
