// print_poses SCENE.pcd VIEW.pcd...: finds each model view in the scene with the
// default parameters and prints one line per instance: the view, then the 16
// entries of T_scene_model, row by row.
#include <cstdio>
#include <string>
#include <vector>

#include <viewmatch/viewmatch.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: print_poses SCENE.pcd VIEW.pcd...\n");
    return 2;
  }
  std::string why;
  viewmatch::Cloud::Ptr scene(new viewmatch::Cloud);
  if (!viewmatch::loadScene(argv[1], *scene, &why)) {
    std::fprintf(stderr, "print_poses: %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  std::vector<viewmatch::ModelView> views;
  for (int i = 2; i < argc; ++i) {
    viewmatch::ModelView view;
    if (!viewmatch::loadModelView(argv[i], view, &why)) {
      std::fprintf(stderr, "print_poses: %s: %s\n", argv[i], why.c_str());
      return 1;
    }
    views.push_back(view);
  }

  viewmatch::Params params;
  params.grouping.cg_size = 0.01f;
  params.grouping.cg_thresh = 10.0f;
  const std::vector<viewmatch::ViewResult> results = viewmatch::recognize(scene, views, params);
  for (std::size_t v = 0; v < results.size(); ++v) {
    std::printf("%s: %zu instances\n", views[v].name.c_str(), results[v].instances.size());
    for (const viewmatch::Instance& instance : results[v].instances) {
      std::printf("%s", views[v].name.c_str());
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) std::printf(" %.9g", instance.T_scene_model(r, c));
      std::printf("\n");
    }
  }
  return 0;
}
