#include "cli/settings.h"

float model_ss_ = 0.005f;
float scene_ss_ = 0.005f;
bool use_uniformsampling = true;
bool use_iss = false;
bool use_harris3d = false;

float descr_rad_ = 0.04f;

float rf_rad_ = 0.015f;
float cg_size_ = 0.08f;
float cg_thresh_ = 40.0f;
bool use_hough_ = true;

bool use_cloud_resolution_ = false;

bool show_keypoints_ = false;
bool show_correspondences_ = false;
bool show_normals_ = false;
std::string snapshot_filename_;

bool reuse_scene_results_ = true;

bool auto_radii_ = false;
bool verify_ = false;
float min_score_ = -1.0f;
float min_views_ = 0.0f;
float seed_ = -1.0f;
float search_views_ = -1.0f;
float voted_poses_ = -1.0f;
float level_ratio_ = -1.0f;
bool workspace_given_ = false;
double workspace_[6] = {0, 0, 0, 0, 0, 0};
GivenOptions given_options_;

std::string json_filename_;
bool quiet_ = false;

std::string scene_filename_;
std::vector<std::string> model_filenames_;
std::string model_directory_;
std::string models_path_;
std::vector<ModelSet> model_sets_;
std::string scenes_path_;
std::vector<std::string> scene_filenames_;
std::string save_prepared_filename_;
std::string depth_filename_;
bool depth_intrinsics_given_ = false;
double depth_intrinsics_[4] = {0, 0, 0, 0};
double depth_scale_ = 0.001;
