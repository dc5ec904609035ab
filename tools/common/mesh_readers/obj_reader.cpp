/*
 * Parses OBJ text line by line, adding vertices as they come and resolving face corners against
 * those read so far. A face must therefore follow the vertices it names, and the first malformed v
 * or f line ends the reading.
 */
#include "common/mesh_readers/obj_reader.h"

#include "common/mesh_readers/reader_support.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

namespace {

using reader::fail;
using reader::toFloat;

bool number(const std::string& word, double& value) {
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  // The whole word has to be consumed, so "1.5x" is refused.
  return !word.empty() && end == word.c_str() + word.size();
}

// A corner "i", "i/t", "i//n" or "i/t/n": the vertex i, counted from 1, or
// from the end when negative.
bool corner(const std::string& word, std::size_t vertices, std::uint32_t& index) {
  const std::string head = word.substr(0, word.find('/'));
  if (head.empty() || head.size() > 12) return false;
  char* end = nullptr;
  const long long i = std::strtoll(head.c_str(), &end, 10);
  if (end != head.c_str() + head.size()) return false;
  const long long n = static_cast<long long>(vertices);
  // With 8 vertices, 8 and -1 both give 7, while 9 gives 8 and -9 gives -1, which the range test
  // refuses.
  const long long zero_based = i > 0 ? i - 1 : n + i;
  if (i == 0 || zero_based < 0 || zero_based >= n) return false;
  index = static_cast<std::uint32_t>(zero_based);
  return true;
}

}  // namespace

bool readObj(const std::string& content, Mesh& mesh, std::string* why) {
  mesh = Mesh{};
  std::istringstream lines(content);
  std::string line, key, word;
  std::size_t number_of_line = 0;
  std::vector<std::uint32_t> face;
  while (std::getline(lines, line)) {
    ++number_of_line;
    std::istringstream words(line);
    // Extraction from a blank line leaves the string untouched, so without this the previous
    // line's key would be applied again.
    key.clear();
    words >> key;
    if (key == "v") {
      double p[3];
      for (double& c : p) {
        if (!(words >> word) || !number(word, c))
          return fail(why, "line " + std::to_string(number_of_line) + ": a vertex needs three numbers");
      }
      mesh.vertices.emplace_back(toFloat(p[0]), toFloat(p[1]), toFloat(p[2]));
    } else if (key == "f") {
      face.clear();
      while (words >> word) {
        std::uint32_t index = 0;
        if (!corner(word, mesh.vertices.size(), index))
          return fail(why, "line " + std::to_string(number_of_line) + ": a face refers to a vertex that does not exist");
        face.push_back(index);
      }
      // A face 0 1 2 3 gives {0, 1, 2} and {0, 2, 3}; fewer than three corners give nothing.
      for (std::size_t k = 1; k + 1 < face.size(); ++k) mesh.triangles.push_back({face[0], face[k], face[k + 1]});
    }
  }
  return true;
}
