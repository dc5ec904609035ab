/*
 * Turns a path into a checked mesh: names starting with '@' go to makePrimitive, while other paths
 * are tested, read whole into memory and handed to the reader for their extension. What the reader
 * delivers is then checked as a whole, and a failure there leaves the mesh empty.
 */
#include "common/mesh_readers/load_mesh.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <new>

#include "common/mesh_readers/obj_reader.h"
#include "common/mesh_readers/off_reader.h"
#include "common/mesh_readers/ply_reader.h"
#include "common/mesh_readers/reader_support.h"
#include "common/mesh_readers/stl_reader.h"
#include "common/primitives.h"

namespace {

using reader::fail;
using reader::lowerExtension;


}  // namespace

bool loadMesh(const std::string& path, Mesh& mesh, std::string* why) {
  mesh = Mesh{};
  if (!path.empty() && path[0] == '@') return makePrimitive(path.substr(1), mesh, why);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return fail(why, "the file does not exist");
  if (!S_ISREG(info.st_mode)) return fail(why, "it is not a regular file");
  {
    // Opening is tried separately so that a file without read permission gets its own message; the
    // later read does not check the stream.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return fail(why, "the file cannot be opened");
  }
  if (info.st_size == 0) return fail(why, "the file is empty");
  const std::string ext = lowerExtension(path);
  if (ext != ".ply" && ext != ".obj" && ext != ".stl" && ext != ".off")
    return fail(why, "unknown mesh format '" + ext + "' (PLY, OBJ, STL and OFF are read)");
  std::string content;
  bool read = false;
  try {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (ext == ".ply") read = readPly(content, mesh, why);
    else if (ext == ".obj") read = readObj(content, mesh, why);
    else if (ext == ".off") read = readOff(content, mesh, why);
    else read = readStl(content, mesh, why);
  } catch (const std::bad_alloc&) {
    read = fail(why, "not enough memory to read it");
  }
  if (read) {
    // The functions in mesh.cpp index vertices by these numbers without a check, so an index equal
    // to the vertex count is already refused.
    for (const auto& t : mesh.triangles) {
      for (std::uint32_t v : t) {
        if (v >= mesh.vertices.size()) read = fail(why, "a face refers to a vertex that does not exist");
      }
    }
    for (const auto& v : mesh.vertices) {
      // Testing `read` first keeps a reason found earlier from being overwritten.
      if (read && !v.allFinite()) read = fail(why, "a vertex has a coordinate that is not a finite number");
    }
    if (read && mesh.triangles.empty()) read = fail(why, "no triangle could be read (not a mesh, or an empty one)");
  }
  if (!read) {
    mesh = Mesh{};
    return false;
  }
  return true;
}
