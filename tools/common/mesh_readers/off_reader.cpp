/*
 * Parses ASCII OFF text in two passes: meaningfulLines splits it into words without comments and
 * blank lines, then readOff takes the header, the vertices and the faces from that list in order.
 * One entry is used per vertex and per face, which lets the declared counts be checked against the
 * number of lines before memory is reserved for them. A failure while reading data empties the
 * mesh, and lines after the last face are ignored.
 */
#include "common/mesh_readers/off_reader.h"

#include "common/mesh_readers/reader_support.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using reader::fail;
using reader::toFloat;

// meaningfulLines stores just lines with at least one word, so words[0] can be read without a
// test.
struct Line {
  std::size_t number = 0;  // counted from 1, as an editor shows it
  std::vector<std::string> words;
};

// The file's lines that hold something once comments are cut off.
std::vector<Line> meaningfulLines(const std::string& content) {
  std::vector<Line> out;
  std::size_t start = 0, number = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    ++number;
    std::string text = content.substr(start, end - start);
    const std::size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    std::istringstream words(text);
    Line line;
    line.number = number;
    for (std::string w; words >> w;) line.words.push_back(w);
    if (!line.words.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

bool number(const std::string& word, double& value) {
  if (word.size() > 64) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return !word.empty() && end == word.c_str() + word.size();
}

bool count(const std::string& word, std::uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot
  // overflow; the digit test also refuses a minus sign, which stoull would accept and wrap around.
  if (word.empty() || word.size() > 19 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(word);
  return true;
}

std::string at(const Line& line) { return "line " + std::to_string(line.number) + ": "; }

}  // namespace

bool readOff(const std::string& content, Mesh& mesh, std::string* why) {
  mesh = Mesh{};
  const std::vector<Line> lines = meaningfulLines(content);
  const std::string keyword = lines.empty() ? "" : lines[0].words[0];
  if (keyword != "OFF" && keyword != "COFF" && keyword != "NOFF" && keyword != "CNOFF")
    return fail(why, "no triangle could be read: not an OFF file (it does not start with OFF, COFF, NOFF or CNOFF)");
  const bool has_normals = keyword.find('N') != std::string::npos;
  std::size_t next = 1;
  // The counts may follow the keyword, as in "OFF 8 6 12", or stand on the next line.
  std::vector<std::string> counts(lines[0].words.begin() + 1, lines[0].words.end());
  if (counts.empty() && next < lines.size()) counts = lines[next++].words;
  if (!counts.empty() && counts[0] == "BINARY") return fail(why, "binary OFF files are not read, only ASCII ones");
  std::uint64_t vertices = 0, faces = 0, edges = 0;
  if (counts.size() != 3 || !count(counts[0], vertices) || !count(counts[1], faces) || !count(counts[2], edges))
    return fail(why, "the OFF header needs the numbers of vertices, faces and edges");
  const std::uint64_t remaining = lines.size() - next;
  // Comparing vertices first keeps the subtraction from wrapping below zero, and no sum is formed
  // that could overflow. With 13 lines left, 8 vertices and 6 faces fail because 6 is more than 5.
  if (vertices > remaining || faces > remaining - vertices) {
    return fail(why, "the OFF file is cut short: it declares " + std::to_string(vertices) + " vertices and " +
                         std::to_string(faces) + " faces, more than its " + std::to_string(remaining) +
                         " lines of data");
  }
  // The normal's three words have to be present, but they are not parsed.
  const std::size_t needs = has_normals ? 6 : 3;
  mesh.vertices.reserve(static_cast<std::size_t>(vertices));
  for (std::uint64_t i = 0; i < vertices; ++i) {
    const Line& line = lines[next++];
    double p[3];
    if (line.words.size() < needs || !number(line.words[0], p[0]) || !number(line.words[1], p[1]) ||
        !number(line.words[2], p[2])) {
      mesh = Mesh{};
      return fail(why, at(line) + (has_normals ? "an NOFF vertex needs six numbers (position and normal)"
                                               : "an OFF vertex needs three numbers"));
    }
    mesh.vertices.emplace_back(toFloat(p[0]), toFloat(p[1]), toFloat(p[2]));
  }
  std::vector<std::uint32_t> face;
  for (std::uint64_t i = 0; i < faces; ++i) {
    const Line& line = lines[next++];
    std::uint64_t corners = 0;
    // The words after the count are the corners; further ones, such as colours, are left unread.
    if (!count(line.words[0], corners) || corners > line.words.size() - 1) {
      mesh = Mesh{};
      return fail(why, at(line) + "an OFF face has fewer corners than its count says");
    }
    face.clear();
    for (std::uint64_t k = 1; k <= corners; ++k) {
      std::uint64_t index = 0;
      // Indices count from 0 here, so with 8 vertices 7 is the last valid one.
      if (!count(line.words[k], index) || index >= mesh.vertices.size()) {
        mesh = Mesh{};
        return fail(why, at(line) + "an OFF face refers to a vertex that does not exist");
      }
      face.push_back(static_cast<std::uint32_t>(index));
    }
    // Five corners give three triangles, all sharing the first corner.
    for (std::size_t k = 1; k + 1 < face.size(); ++k) mesh.triangles.push_back({face[0], face[k], face[k + 1]});
  }
  return true;
}
