// Any bytes as a mesh file: the first byte picks PLY, OBJ, STL or OFF, the rest is
// the file. Reading must refuse it in one line or give a mesh whose triangles
// refer to its vertices, all finite.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kExtensions[4] = {".ply", ".obj", ".stl", ".off"};
  const std::string path = "/tmp/viewmatch-mesh-fuzz-" + std::to_string(::getpid()) + kExtensions[data[0] % 4];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  Mesh mesh;
  std::string why;
  if (loadMesh(path, mesh, &why)) {
    require(!mesh.triangles.empty(), "a mesh has triangles");
    for (const auto& t : mesh.triangles)
      for (const std::uint32_t v : t) require(v < mesh.vertices.size(), "triangles refer to vertices");
    for (const auto& v : mesh.vertices) require(v.allFinite(), "vertices are finite");
  } else {
    require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
  }
  ::unlink(path.c_str());
  return 0;
}
