// print_poses SCENE.pcd VIEW.pcd...: looks for the object the model views show
// in the scene with viewmatch's recommended mode and prints one line per object
// found: its name, its score, then the 16 entries of T_scene_model, row by row.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <viewmatch/viewmatch.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: print_poses SCENE.pcd VIEW.pcd...\n");
    return 2;
  }
  std::string why;
  viewmatch::Cloud scene;
  if (!viewmatch::loadScene(argv[1], scene, &why)) {
    std::fprintf(stderr, "print_poses: %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  viewmatch::ObjectViews object;
  object.name = "object";
  for (int i = 2; i < argc; ++i) {
    viewmatch::ModelView view;
    if (!viewmatch::loadModelView(argv[i], view, &why)) {
      std::fprintf(stderr, "print_poses: %s: %s\n", argv[i], why.c_str());
      return 1;
    }
    object.views.push_back(view);
  }
  try {
    // Prepared once; recognize() could now be called for any number of scenes.
    const viewmatch::Recognizer recognizer({object});
    const viewmatch::Recognition found = recognizer.recognize(scene);
    std::printf("%zu objects\n", found.objects.size());
    for (const viewmatch::FoundObject& o : found.objects) {
      std::printf("%s %.3f", o.name.c_str(), o.score);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) std::printf(" %.9g", o.T_scene_model(r, c));
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "print_poses: %s\n", e.what());
    return 1;
  }
  return 0;
}
