// prepared_load MODEL_DIR [REPEATS]
//
// What a saved object saves: prepares the views MODEL_DIR/0.pcd, 1.pcd, ...
// (radii derived from them, as --robust does), writes the prepared object to a
// temporary file and reads it back, and prints the wall time of each (the
// best of REPEATS, default 3), the file's size, and how many times faster
// loading is than preparing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <viewmatch/viewmatch.h>

#include "robust/objects/prepared_file.h"
#include "robust/recognition.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: prepared_load MODEL_DIR [REPEATS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<viewmatch::ModelViewInput> inputs;
  for (int i = 0;; ++i) {
    const std::string path = dir + "/" + std::to_string(i) + ".pcd";
    if (::access(path.c_str(), R_OK) != 0) break;
    viewmatch::ModelView view;
    std::string why;
    if (!viewmatch::loadModelView(path, view, &why)) {
      std::fprintf(stderr, "prepared_load: %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
    inputs.push_back({view.points, view.viewpoint});
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "prepared_load: no views %s/0.pcd, 1.pcd, ...\n", dir.c_str());
    return 1;
  }
  char file[] = "/tmp/prepared_load_XXXXXX";
  const int fd = ::mkstemp(file);
  if (fd < 0) return 1;
  ::close(fd);

  double prepare = 1e300, save = 1e300, load = 1e300;
  std::string bytes;
  for (int r = 0; r < repeats; ++r) {
    auto t = Clock::now();
    std::vector<viewmatch::PreparedObject> objects{
        viewmatch::prepareObject(inputs, viewmatch::deriveAutoRadii(inputs))};
    prepare = std::min(prepare, since(t));
    t = Clock::now();
    viewmatch::writePreparedObjects(file, objects);
    save = std::min(save, since(t));
    t = Clock::now();
    const auto loaded = viewmatch::readPreparedObjects(file);
    load = std::min(load, since(t));
    bytes = viewmatch::serializePreparedObjects(loaded);
    if (bytes != viewmatch::serializePreparedObjects(objects)) {
      std::fprintf(stderr, "prepared_load: the loaded object differs from the prepared one\n");
      return 1;
    }
  }
  ::unlink(file);
  std::printf("views %zu, file %.1f MB\n", inputs.size(), static_cast<double>(bytes.size()) / 1e6);
  std::printf("prepare %.3f s, save %.3f s, load %.3f s: loading is %.0fx faster than preparing\n", prepare, save,
              load, prepare / load);
  return 0;
}
