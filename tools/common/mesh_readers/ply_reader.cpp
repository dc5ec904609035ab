/*
 * Turns the contents of a PLY file into vertices and triangles in two steps. parseHeader first
 * builds the list of elements with their properties, finds where the data starts and refuses
 * counts that the remaining bytes cannot hold. readPly then walks the elements in their declared
 * order and pulls each value through one Values cursor, which hides whether the data is text or
 * binary. Values it has no use for are still read, because the cursor reaches a later value only
 * by consuming the ones before it.
 */
#include "common/mesh_readers/ply_reader.h"

#include "common/mesh_readers/reader_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using reader::fail;
using reader::toFloat;

// The two binary forms differ only in the byte order, which Values::next undoes; ascii data is
// split into words instead.
enum class Format { ascii, little, big };

// Bytes of a scalar type, 0 for a name PLY does not know.
int typeBytes(const std::string& type) {
  if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
  if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
  if (type == "int" || type == "uint" || type == "float" || type == "int32" || type == "uint32" || type == "float32")
    return 4;
  if (type == "double" || type == "float64") return 8;
  // The 0 doubles as the validity test: parseHeader refuses a property whose type has no size, so
  // Values::next can rely on 1, 2, 4 or 8 bytes.
  return 0;
}

// An empty count_type is what marks a scalar, here and in readPly, so a list must never be stored
// without one.
struct Property {
  std::string name;
  std::string type;        // of the value, or of the items of a list
  std::string count_type;  // of a list's count; empty for a scalar
};

// The order of `properties` is the order of the values in each record, so it must stay as
// declared.
struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

// Reads one value of `type` from the data, as a double.
class Values {
 public:
  // `at` must not lie beyond the end of `content`, and `content` must outlive this object, which
  // keeps a reference to it.
  Values(const std::string& content, std::size_t at, Format format) : content_(content), at_(at), format_(format) {}

  // False means the data ran out or, in ASCII, that the word is not a number. In ASCII `type` is
  // ignored, so a fraction or a value outside the declared type's range passes and the caller has
  // to check it.
  bool next(const std::string& type, double& value) {
    if (format_ == Format::ascii) return nextWord(value);
    const int bytes = typeBytes(type);
    // Comparing with what is left, instead of adding to at_, cannot overflow, and it keeps the
    // copy below inside the content.
    if (content_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    unsigned char raw[8];
    std::memcpy(raw, content_.data() + at_, static_cast<std::size_t>(bytes));
    at_ += static_cast<std::size_t>(bytes);
    if (format_ == Format::big) {
      // Swapping from both ends reverses the bytes: for 4 bytes, 0 with 3 and then 1 with 2.
      // Little-endian data is used as it stands, which suits a little-endian host.
      for (int i = 0; i < bytes / 2; ++i) std::swap(raw[i], raw[bytes - 1 - i]);
    }
    if (type == "char" || type == "int8") value = static_cast<std::int8_t>(raw[0]);
    else if (type == "uchar" || type == "uint8") value = raw[0];
    else if (bytes == 2) value = convert<std::int16_t, std::uint16_t>(raw, type == "short" || type == "int16");
    else if (type == "float" || type == "float32") value = convert<float>(raw);
    else if (bytes == 4) value = convert<std::int32_t, std::uint32_t>(raw, type == "int" || type == "int32");
    else value = convert<double>(raw);
    return true;
  }

  std::size_t remaining() const { return content_.size() - at_; }

 private:
  template <typename T>
  static double convert(const unsigned char* raw) {
    // Copied with memcpy because the raw bytes carry no alignment or type that would allow reading
    // them through a T pointer.
    T v;
    std::memcpy(&v, raw, sizeof v);
    return static_cast<double>(v);
  }
  template <typename Signed, typename Unsigned>
  static double convert(const unsigned char* raw, bool is_signed) {
    return is_signed ? convert<Signed>(raw) : convert<Unsigned>(raw);
  }

  bool nextWord(double& value) {
    while (at_ < content_.size() && std::isspace(static_cast<unsigned char>(content_[at_]))) ++at_;
    const std::size_t start = at_;
    while (at_ < content_.size() && !std::isspace(static_cast<unsigned char>(content_[at_]))) ++at_;
    if (at_ == start) return false;
    // Only 64 characters are copied, so a huge run without blanks costs no large copy; the length
    // test in the return then refuses such a word.
    const std::string word = content_.substr(start, std::min<std::size_t>(at_ - start, 64));
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    // strtod must have used the whole word, so "1.5x" is refused rather than read as 1.5.
    return end == word.c_str() + word.size() && at_ - start <= 64;
  }

  const std::string& content_;
  // Never passes content_.size(), so the subtraction in remaining() cannot wrap around.
  std::size_t at_;
  Format format_;
};

// Fills `format` and `elements` and sets `data` to the offset of the first byte after the
// end_header line. `elements` is expected to be empty on entry, as lines are appended to it.
bool parseHeader(const std::string& content, Format& format, std::vector<Element>& elements, std::size_t& data,
                 std::string* why) {
  if (content.compare(0, 4, "ply\n") != 0 && content.compare(0, 5, "ply\r\n") != 0)
    return fail(why, "no triangle could be read: not a PLY file (its first line is not 'ply')");
  const std::size_t end = content.find("\nend_header");
  if (end == std::string::npos) return fail(why, "the PLY header has no end_header line");
  const std::size_t newline = content.find('\n', end + 1);
  // If end_header is the last line and has no line break, the data is empty and starts at the end
  // of the content.
  data = newline == std::string::npos ? content.size() : newline + 1;
  std::istringstream lines(content.substr(0, end + 1));
  std::string line;
  bool have_format = false;
  std::getline(lines, line);  // "ply"
  while (std::getline(lines, line)) {
    // Extraction by words also drops the carriage return that getline leaves on lines ending in CR
    // LF.
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key.empty() || key == "comment" || key == "obj_info") continue;
    if (key == "format") {
      std::string name, version;
      words >> name >> version;
      if (name == "ascii") format = Format::ascii;
      else if (name == "binary_little_endian") format = Format::little;
      else if (name == "binary_big_endian") format = Format::big;
      else return fail(why, "unknown PLY format '" + name.substr(0, 30) + "'");
      have_format = true;
    } else if (key == "element") {
      Element e;
      std::string count;
      words >> e.name >> count;
      // Nineteen digits give at most 9999999999999999999, which is below 2^64, so stoull cannot
      // throw.
      if (count.empty() || count.size() > 19 || count.find_first_not_of("0123456789") != std::string::npos)
        return fail(why, "the PLY element '" + e.name.substr(0, 30) + "' has no count");
      e.count = std::stoull(count);
      elements.push_back(e);
    } else if (key == "property") {
      if (elements.empty()) return fail(why, "a PLY property comes before any element");
      Property p;
      words >> p.type;
      if (p.type == "list") {
        // The item type replaces the word "list" in p.type. If it is missing, "list" stays there
        // and fails the type test below.
        words >> p.count_type >> p.type;
        if (typeBytes(p.count_type) == 0 || p.count_type == "float" || p.count_type == "float32" ||
            p.count_type == "double" || p.count_type == "float64")
          return fail(why, "a PLY list has the count type '" + p.count_type.substr(0, 30) + "'");
      }
      words >> p.name;
      if (typeBytes(p.type) == 0) {
        return fail(why, "the PLY property '" + p.name.substr(0, 30) + "' has the unknown type '" + p.type.substr(0, 30) +
                             "'");
      }
      elements.back().properties.push_back(p);
    } else {
      return fail(why, "the PLY header line '" + line.substr(0, 40) + "' is not understood");
    }
  }
  if (!have_format) return fail(why, "the PLY header has no format line");
  // Each element takes at least one byte per property (ASCII: a character and
  // a separator; binary: each scalar, or a list's count): no count may promise
  // more than the file holds.
  const std::uint64_t holds = content.size() - data;
  std::uint64_t needed = 0;
  for (const Element& e : elements) {
    std::uint64_t each = 0;
    for (const Property& p : e.properties)
      each += format == Format::ascii ? 2 : static_cast<std::uint64_t>(typeBytes(p.count_type.empty() ? p.type : p.count_type));
    if (each == 0) each = 1;
    // The division comes first so that the product cannot overflow. The extra 1 allows for a last
    // ASCII word without a separator: "0 0 0", a line break and "1 1 1" are 11 bytes, three
    // properties need 6 each, and 12 / 6 admits exactly 2 vertices.
    if (e.count > (holds + 1) / each || needed + e.count * each > holds + 1) {
      return fail(why, "the PLY file is cut short: its header declares " + std::to_string(e.count) + " " +
                           e.name.substr(0, 30) + " elements, more than its " + std::to_string(holds) +
                           " bytes of data hold");
    }
    // Summed over the elements, so that several counts that fit one by one cannot together exceed
    // the data.
    needed += e.count * each;
  }
  return true;
}

}  // namespace

// Clears `mesh` and `normals` before reading; after a failure in the data they may hold what was
// read up to that point.
bool readPly(const std::string& content, Mesh& mesh, std::string* why, std::vector<Eigen::Vector3f>* normals) {
  mesh = Mesh{};
  if (normals) normals->clear();
  Format format = Format::ascii;
  std::vector<Element> elements;
  std::size_t data = 0;
  if (!parseHeader(content, format, elements, data, why)) return false;

  Values values(content, data, format);
  for (const Element& e : elements) {
    const bool is_vertex = e.name == "vertex";
    const bool is_face = e.name == "face";
    // Positions of the wanted properties within the record, -1 when absent. No k equals -1, so for
    // other elements the comparisons below store nothing.
    int xyz[3] = {-1, -1, -1};
    int nxyz[3] = {-1, -1, -1};
    int indices = -1;
    for (std::size_t k = 0; k < e.properties.size(); ++k) {
      const Property& p = e.properties[k];
      if (is_vertex && p.count_type.empty() && p.name.size() == 1 && p.name[0] >= 'x' && p.name[0] <= 'z')
        xyz[p.name[0] - 'x'] = static_cast<int>(k);
      if (is_vertex && p.count_type.empty() && p.name.size() == 2 && p.name[0] == 'n' && p.name[1] >= 'x' &&
          p.name[1] <= 'z')
        nxyz[p.name[1] - 'x'] = static_cast<int>(k);
      if (is_face && !p.count_type.empty() && (p.name == "vertex_indices" || p.name == "vertex_index"))
        indices = static_cast<int>(k);
    }
    if (is_vertex && (xyz[0] < 0 || xyz[1] < 0 || xyz[2] < 0))
      return fail(why, "the PLY vertices lack one of the properties x, y and z");
    // With only one or two of the normal's components declared, no normals are stored at all,
    // rather than some filled up with zeros.
    const bool with_normals = is_vertex && normals && nxyz[0] >= 0 && nxyz[1] >= 0 && nxyz[2] >= 0;
    // Reserving the declared count is bounded by the file's size, because parseHeader has compared
    // the two.
    if (is_vertex) mesh.vertices.reserve(static_cast<std::size_t>(e.count));
    if (with_normals) normals->reserve(static_cast<std::size_t>(e.count));
    std::vector<double> list;
    for (std::uint64_t i = 0; i < e.count; ++i) {
      double point[3] = {0, 0, 0};
      double normal[3] = {0, 0, 0};
      for (std::size_t k = 0; k < e.properties.size(); ++k) {
        const Property& p = e.properties[k];
        double v = 0;
        if (p.count_type.empty()) {
          if (!values.next(p.type, v)) return fail(why, "the PLY data is cut short or holds a word that is not a number");
          for (int c = 0; c < 3; ++c)
            if (xyz[c] == static_cast<int>(k)) point[c] = v;
          for (int c = 0; c < 3; ++c)
            if (nxyz[c] == static_cast<int>(k)) normal[c] = v;
          continue;
        }
        double n = 0;
        if (!values.next(p.count_type, n)) return fail(why, "the PLY data is cut short or holds a word that is not a number");
        // The negated comparison also catches NaN, which ASCII data can spell out. An item takes
        // at least one byte, so a count above the bytes left can never be met; with 10 bytes left,
        // a count of 11 is refused before the loop starts.
        if (!(n >= 0) || n != std::floor(n) || n > static_cast<double>(values.remaining()))
          return fail(why, "a PLY list has a count that is not possible here");
        list.clear();
        for (std::uint64_t j = 0; j < static_cast<std::uint64_t>(n); ++j) {
          if (!values.next(p.type, v)) return fail(why, "the PLY data is cut short or holds a word that is not a number");
          list.push_back(v);
        }
        // Other lists have to be read to the end before they are dropped, or the next property
        // would start in the middle of them.
        if (static_cast<int>(k) != indices) continue;
        for (const double index : list) {
          // Converting a negative, NaN or too large double to uint32 is undefined, so this must
          // come before the casts below.
          if (!(index >= 0) || index >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()) ||
              index != std::floor(index))
            return fail(why, "a face refers to a vertex that does not exist");
        }
        // Fans around the first corner: 5 6 7 8 becomes (5, 6, 7) and (5, 7, 8). A list with fewer
        // than three corners adds nothing.
        for (std::size_t j = 1; j + 1 < list.size(); ++j) {
          mesh.triangles.push_back({static_cast<std::uint32_t>(list[0]), static_cast<std::uint32_t>(list[j]),
                                    static_cast<std::uint32_t>(list[j + 1])});
        }
      }
      if (is_vertex) mesh.vertices.emplace_back(toFloat(point[0]), toFloat(point[1]), toFloat(point[2]));
      if (with_normals) normals->emplace_back(toFloat(normal[0]), toFloat(normal[1]), toFloat(normal[2]));
    }
  }
  return true;
}
