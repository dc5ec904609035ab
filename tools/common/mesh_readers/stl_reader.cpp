/*
 * Reads STL in both its forms and chooses between them by the file's length before looking at its
 * text. readStl works out the length the binary triangle count implies and hands over to
 * readBinary or readAscii. Both append three or more new vertices per facet without merging equal
 * ones, so neighbouring triangles share no indices.
 */
#include "common/mesh_readers/stl_reader.h"

#include "common/mesh_readers/reader_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using reader::fail;
using reader::toFloat;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Checks no bounds itself: the caller must have made sure that `content` holds 84 + 50 * triangles
// bytes.
void readBinary(const std::string& content, std::uint32_t triangles, Mesh& mesh) {
  mesh.vertices.reserve(3 * std::size_t{triangles});
  mesh.triangles.reserve(triangles);
  for (std::uint32_t t = 0; t < triangles; ++t) {
    // A facet is 50 bytes: a normal of 12, three vertices of 12 each and 2 more. Facet 1 starts at
    // 134, and its first vertex, after the skipped normal, at 146.
    const char* facet = content.data() + 84 + 50 * std::size_t{t};
    const auto first = static_cast<std::uint32_t>(mesh.vertices.size());
    for (int v = 0; v < 3; ++v) {
      float p[3];
      std::memcpy(p, facet + 12 + 12 * v, sizeof p);
      mesh.vertices.emplace_back(p[0], p[1], p[2]);
    }
    mesh.triangles.push_back({first, first + 1, first + 2});
  }
}

// Works on words, not lines, and passes over those it does not know, such as the normal and the
// loop markers.
bool readAscii(const std::string& content, Mesh& mesh, std::string* why) {
  std::vector<std::uint32_t> facet;
  bool in_facet = false, ended = false;
  std::size_t at = 0;
  const auto next = [&content, &at](std::string& word) {
    while (at < content.size() && isBlank(content[at])) ++at;
    const std::size_t start = at;
    while (at < content.size() && !isBlank(content[at])) ++at;
    word.assign(content, start, at - start);
    return at > start;
  };
  std::string word;
  while (next(word)) {
    if (word == "facet") {
      in_facet = true;
      // Withdraws an earlier endsolid, so a file of several solids is read as one mesh but must
      // also close the last.
      ended = false;
      facet.clear();
    } else if (word == "vertex" && in_facet) {
      double p[3];
      for (double& c : p) {
        char* end = nullptr;
        if (!next(word)) return fail(why, "the ASCII STL file is cut short inside a vertex");
        c = std::strtod(word.c_str(), &end);
        if (end != word.c_str() + word.size()) return fail(why, "an STL vertex holds '" + word.substr(0, 20) + "', not a number");
      }
      facet.push_back(static_cast<std::uint32_t>(mesh.vertices.size()));
      mesh.vertices.emplace_back(toFloat(p[0]), toFloat(p[1]), toFloat(p[2]));
    } else if (word == "endfacet" && in_facet) {
      for (std::size_t k = 1; k + 1 < facet.size(); ++k) mesh.triangles.push_back({facet[0], facet[k], facet[k + 1]});
      in_facet = false;
    } else if (word == "endsolid") {
      // An endsolid inside an open facet does not count as the end, since that facet's triangles
      // were not added.
      ended = !in_facet;
    }
  }
  if (!ended) return fail(why, "the ASCII STL file is cut short (it does not end with an endsolid line)");
  return true;
}

}  // namespace

bool readStl(const std::string& content, Mesh& mesh, std::string* why) {
  mesh = Mesh{};
  std::uint32_t triangles = 0;
  // No content has this length, so a file too short for a header cannot pass the equality test
  // below.
  std::uint64_t binary_bytes = std::numeric_limits<std::uint64_t>::max();
  if (content.size() >= 84) {
    std::memcpy(&triangles, content.data() + 80, 4);
    binary_bytes = 84 + 50 * std::uint64_t{triangles};
  }
  // Tested before the word "solid", because a binary file's 80 free header bytes may begin with it
  // too. Two triangles, for example, need exactly 184 bytes.
  if (binary_bytes == content.size()) {
    readBinary(content, triangles, mesh);
    return true;
  }
  const std::size_t start = content.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && content.compare(start, 5, "solid") == 0) return readAscii(content, mesh, why);
  if (content.size() < 84) {
    return fail(why, "the binary STL file is cut short (" + std::to_string(content.size()) +
                         " bytes, its header alone takes 84)");
  }
  if (binary_bytes > content.size()) {
    return fail(why, "the binary STL file is cut short: " + std::to_string(triangles) + " triangles need " +
                         std::to_string(binary_bytes) + " bytes, the file holds " + std::to_string(content.size()));
  }
  // Here the file is longer than its count requires; the bytes after the last facet are ignored.
  readBinary(content, triangles, mesh);
  return true;
}
