/*
 * Parses the text header of a PCD file into a PcdHeader with the layout of a point, the cloud's
 * dimensions and the offset of the data. It accepts only headers that PCL's own reader would
 * understand the same way, and refuses the rest with a reason. parsePcdHeader goes through the
 * lines up to DATA, collecting the raw values, and only then fills in defaults, works out field
 * offsets and checks the dimensions. Last, it looks past DATA for lines PCL would still take as
 * header.
 */
#include "io/pcd_header.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Tested at the start of each line, so a large file that is no PCD is given up early instead of
// being searched to its end.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Far beyond any real point (PCL's widest common ones take a few hundred bytes)
// and small enough that sizes computed from it cannot overflow.
constexpr std::uint64_t kMaxPointBytes = 1 << 20;
// A separate limit is needed because a field of SIZE 0 adds no bytes however large its COUNT is.
constexpr std::uint64_t kMaxPointValues = 1 << 20;

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Gives an empty list for a line of blanks only, and never an empty word; callers rely on that
// when they look at a word's first character.
std::vector<std::string> wordsOf(const char* begin, const char* end) {
  std::vector<std::string> words;
  const char* p = begin;
  while (p < end) {
    while (p < end && isBlank(*p)) ++p;
    const char* start = p;
    while (p < end && !isBlank(*p)) ++p;
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

// A line of the file as a reason quotes it: at most 40 characters, anything
// unprintable shown as '?'.
std::string quoted(const char* begin, const char* end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  // The cast matters because isprint is undefined for negative char values, which bytes above 127
  // can be. The length is that of the trimmed line, so 41 characters are shown as 40 and "...".
  std::string text;
  for (const char* p = begin; p < end && text.size() < 40; ++p)
    text += std::isprint(static_cast<unsigned char>(*p)) ? *p : '?';
  if (end - begin > 40) text += "...";
  return "'" + text + "'";
}

// `data` must stay last: parsePcdHeader sizes its `seen` array by it.
enum class Keyword { none, comment, version, fields, size, type, count, width, height, viewpoint, points, data };

// The spelling used in reasons. A COLUMNS line is therefore reported as FIELDS, and the keywords
// that never appear in a reason give an empty string.
const char* nameOf(Keyword k) {
  switch (k) {
    case Keyword::fields: return "FIELDS";
    case Keyword::size: return "SIZE";
    case Keyword::type: return "TYPE";
    case Keyword::count: return "COUNT";
    case Keyword::width: return "WIDTH";
    case Keyword::height: return "HEIGHT";
    case Keyword::viewpoint: return "VIEWPOINT";
    case Keyword::points: return "POINTS";
    case Keyword::data: return "DATA";
    default: return "";
  }
}

// PCL recognises a header line by the start of its first word, upper case only,
// in this order.
Keyword keywordOf(const std::string& word) {
  // compare() cuts the word to the key's length, so "DATASET" counts as DATA, while a word shorter
  // than the key never matches. An empty word ends up as `none`.
  const auto starts = [&word](const char* key) { return word.compare(0, std::strlen(key), key) == 0; };
  if (starts("#")) return Keyword::comment;
  if (starts("VERSION")) return Keyword::version;
  if (starts("FIELDS") || starts("COLUMNS")) return Keyword::fields;
  if (starts("SIZE")) return Keyword::size;
  if (starts("TYPE")) return Keyword::type;
  if (starts("COUNT")) return Keyword::count;
  if (starts("WIDTH")) return Keyword::width;
  if (starts("HEIGHT")) return Keyword::height;
  if (starts("VIEWPOINT")) return Keyword::viewpoint;
  if (starts("POINTS")) return Keyword::points;
  if (starts("DATA")) return Keyword::data;
  return Keyword::none;
}

// A value PCL reads with `stream >> unsigned`: the leading digits of the word,
// whatever follows them.
bool leadingCount(const std::string& word, std::uint64_t limit, std::uint64_t& value) {
  // "640px" gives 640, but "-5", "+5" and an empty word are refused, as they do not start with a
  // digit.
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  value = 0;
  for (const char c : word) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the limit without computing it, as it could wrap. With the
    // limit 4294967295 and value 429496729, digit 5 passes (429496729 is not above 429496729), and
    // digit 6 fails against 429496728.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A whole word of digits no larger than `limit`.
bool wholeCount(const std::string& word, std::uint64_t limit, std::uint64_t& value) {
  // An empty word passes the first test, having no wrong character, and is refused by
  // leadingCount.
  return word.find_first_not_of("0123456789") == std::string::npos && leadingCount(word, limit, value);
}

// The whole word must be a number, and "nan", "inf" or an overflowing "1e999" are refused, since
// the viewpoint goes into the cloud's pose.
bool finiteNumber(const std::string& word, double& value) {
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size() && std::isfinite(value);
}

std::string lower(std::string text) {
  // Goes through unsigned char because tolower is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// PCL's reader goes on reading header lines after DATA and stops at the first
// line that is not empty, a comment or a keyword line. A keyword line there
// would change the layout PCL reads the data with: refuse it.
bool noHeaderLineAfterData(const char* bytes, std::size_t size, std::size_t at, std::string* why) {
  // Usually decided by the first line: ascii numbers start with no keyword, so the search ends
  // there. The same test runs on binary data, whose first bytes are treated as a line up to the
  // next '\n' or the end.
  while (at < size) {
    const char* begin = bytes + at;
    const void* newline = std::memchr(begin, '\n', size - at);
    const char* end = newline ? static_cast<const char*>(newline) : bytes + size;
    at = newline ? static_cast<std::size_t>(end - bytes) + 1 : size;
    if (end == begin) continue;
    const char* p = begin;
    while (p < end && isBlank(*p)) ++p;
    const char* word_end = p;
    while (word_end < end && !isBlank(*word_end)) ++word_end;
    const Keyword k = keywordOf(std::string(p, word_end));
    // A line of blanks only gives an empty word, so it ends the search here just as ordinary data
    // does.
    if (k == Keyword::none) return true;
    // Neither kind changes the layout, but PCL would read on past them, so the line after has to
    // be checked too.
    if (k == Keyword::comment || k == Keyword::version) continue;
    return fail(why, "the data section begins with the header line " + quoted(begin, end) +
                         ", which PCL's reader would take for part of the header");
  }
  return true;
}

}  // namespace

// Gives the first match when a name occurs twice, and -1 when it does not occur.
int PcdHeader::find(const std::string& name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return static_cast<int>(i);
  return -1;
}

bool parsePcdHeader(const char* bytes, std::size_t size, PcdHeader& header, std::string* why) {
  // Starts from the defaults so that a reused header keeps no fields or totals of the last file.
  // After a refusal it may be partly filled and must not be used.
  header = PcdHeader{};
  bool seen[static_cast<int>(Keyword::data) + 1] = {};
  // An empty vector means that the line was not given. This is unambiguous because these lines are
  // accepted only after FIELDS and with one value per field.
  std::vector<std::uint64_t> sizes, counts;
  std::vector<char> types;
  std::uint64_t width = 0, height = 0;  // 0: not given, as PCL takes it
  std::string kind;
  std::size_t at = 0;
  while (!seen[static_cast<int>(Keyword::data)]) {
    // Also reached when the last line has no newline and was not DATA, since `at` is then set to
    // `size`.
    if (at >= size) return fail(why, size == 0 ? "the file is empty" : "the header has no DATA line");
    if (at >= kMaxHeaderBytes) return fail(why, "no DATA line in the first MiB: not a PCD header");
    const char* begin = bytes + at;
    const void* newline = std::memchr(begin, '\n', size - at);
    const char* end = newline ? static_cast<const char*>(newline) : bytes + size;
    // Moved on before the line is examined, so at the DATA line it already points at the first
    // data byte, or at `size` if nothing follows.
    at = newline ? static_cast<std::size_t>(end - bytes) + 1 : size;
    if (end == begin) continue;  // PCL skips empty lines
    const std::vector<std::string> words = wordsOf(begin, end);
    if (words.empty()) return fail(why, "a header line holds only blanks, where PCL's reader ends the header");
    const Keyword k = keywordOf(words[0]);
    if (k == Keyword::none) return fail(why, "not a PCD header: the line " + quoted(begin, end) + " comes before DATA");
    if (k == Keyword::comment || k == Keyword::version) continue;
    const std::string key = nameOf(k);
    // Beyond being ambiguous, a second SIZE, TYPE or COUNT line would append to its vector and
    // break the match of one entry per field.
    if (seen[static_cast<int>(k)]) return fail(why, "the header has two " + key + " lines");
    seen[static_cast<int>(k)] = true;
    const std::size_t values = words.size() - 1;
    const std::size_t n_fields = header.fields.size();
    switch (k) {
      case Keyword::fields:
        if (values == 0) return fail(why, "FIELDS names no field");
        // Only the name is set here; size, type, count and offset are filled in after the loop,
        // when all lines are known.
        for (std::size_t i = 1; i < words.size(); ++i) header.fields.push_back(PcdField{words[i]});
        break;
      case Keyword::size:
      case Keyword::type:
      case Keyword::count:
        // Together with the two order tests below, this enforces FIELDS, SIZE, TYPE, COUNT. It
        // also guarantees that header.fields[i - 1] exists when a reason names the field.
        if (n_fields == 0) return fail(why, key + " comes before FIELDS");
        if (values != n_fields)
          return fail(why, key + " gives " + std::to_string(values) + " values for " + std::to_string(n_fields) +
                               " fields");
        if (k == Keyword::type && sizes.empty()) return fail(why, "TYPE comes before SIZE");
        if (k == Keyword::count && types.empty()) return fail(why, "COUNT comes before TYPE");
        for (std::size_t i = 1; i < words.size(); ++i) {
          std::uint64_t v = 0;
          if (k == Keyword::type) {
            // Only the first letter counts, in either case, so "f" becomes 'F'. Whether the type
            // is usable is left to whoever takes the field.
            types.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(words[i][0]))));
          } else if (!wholeCount(words[i], kMaxPointBytes, v) || (k == Keyword::count && v == 0)) {
            return fail(why, key + " value '" + words[i].substr(0, 20) + "' of field " + header.fields[i - 1].name +
                                 " is not " + (k == Keyword::count ? "a count from 1 to 1048576" : "a size up to 1048576"));
          } else {
            (k == Keyword::size ? sizes : counts).push_back(v);
          }
        }
        break;
      case Keyword::width:
      case Keyword::height:
      case Keyword::points: {
        // Keeping WIDTH and HEIGHT to 32 bits means their product always fits in 64. POINTS may be
        // larger here and is held to the dimensions after the loop.
        const std::uint64_t limit = k == Keyword::points ? std::numeric_limits<std::uint64_t>::max()
                                                         : std::numeric_limits<std::uint32_t>::max();
        std::uint64_t v = 0;
        if (values == 0 || !leadingCount(words[1], limit, v))
          return fail(why, key + " is not a count" + (values ? " ('" + words[1].substr(0, 20) + "')" : std::string()));
        (k == Keyword::width ? width : k == Keyword::height ? height : header.points) = v;
        break;
      }
      case Keyword::viewpoint:
        // The seven numbers are stored in file order, position first and then the quaternion with
        // w in front; further words on the line are ignored.
        if (values < 7) return fail(why, "VIEWPOINT needs 7 values (tx ty tz qw qx qy qz)");
        for (int i = 0; i < 7; ++i) {
          if (!finiteNumber(words[static_cast<std::size_t>(i) + 1], header.viewpoint[i]))
            return fail(why, "VIEWPOINT value '" + words[static_cast<std::size_t>(i) + 1].substr(0, 20) +
                                 "' is not a finite number");
        }
        break;
      case Keyword::data:
        if (values == 0) return fail(why, "DATA does not say how the data is stored");
        kind = words[1];
        // The loop ends after this line, so the offset is final and at most `size`, which the data
        // readers rely on when they subtract it.
        header.data_offset = at;
        break;
      default:
        break;
    }
  }
  // Just FIELDS, POINTS and DATA are required; the code below supplies whatever SIZE, TYPE, COUNT,
  // WIDTH and HEIGHT leave open.
  if (header.fields.empty()) return fail(why, "the header has no FIELDS line");
  if (!seen[static_cast<int>(Keyword::points)]) return fail(why, "the header has no POINTS line");

  // PCL's own choices: the prefixes, case-sensitive; anything else is read as
  // ascii, which we accept only when it says so.
  if (kind.compare(0, 17, "binary_compressed") == 0) header.data = PcdData::binary_compressed;
  else if (kind.compare(0, 6, "binary") == 0) header.data = PcdData::binary;
  else if (lower(kind) == "ascii") header.data = PcdData::ascii;
  else return fail(why, "DATA '" + kind.substr(0, 20) + "' is none of ascii, binary and binary_compressed");

  // Without SIZE and TYPE every field is one float32, as in PCL; a SIZE other
  // than 4 without TYPE would be read by PCL as float32 all the same.
  if (sizes.empty()) sizes.assign(header.fields.size(), 4);
  // Has to follow the default for SIZE: with both lines missing, the sizes are already all 4 and
  // pass this test.
  if (types.empty()) {
    for (const std::uint64_t s : sizes)
      if (s != 4) return fail(why, "SIZE other than 4 without a TYPE line");
    types.assign(header.fields.size(), 'F');
  }
  if (counts.empty()) counts.assign(header.fields.size(), 1);
  // By now all three vectors have one entry per field, so one index serves them all.
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    PcdField& f = header.fields[i];
    f.size = static_cast<std::uint32_t>(sizes[i]);
    f.type = types[i];
    f.count = static_cast<std::uint32_t>(counts[i]);
    // The total so far is where this field starts: three fields of 4 bytes get offsets 0, 4 and 8,
    // and the next one 12. Padding fields count as well, since plain binary data stores them.
    f.offset = header.point_bytes;
    header.point_bytes += f.bytes();
    header.values_per_point += f.count;
    // Tested after each field, so that the totals never grow far past the limits before they are
    // refused.
    if (header.point_bytes > kMaxPointBytes || header.values_per_point > kMaxPointValues)
      return fail(why, "a point would take more than 1 MiB or 1048576 values");
  }

  // WIDTH and HEIGHT as PCL infers them from POINTS.
  if (width == 0 && height == 0) {
    // POINTS 500 alone becomes 500 x 1. WIDTH without HEIGHT also gives one row, and then the
    // product test below compares that width with POINTS.
    width = header.points;
    height = 1;
  } else if (height == 0) {
    height = 1;
    if (width == 0) width = header.points;
  } else if (width == 0 && header.points != 0) {
    // WIDTH 0 counts as not given. With POINTS 0 it is let through, as 0 times any height is 0.
    return fail(why, "HEIGHT without WIDTH");
  }
  // Must come before the product: a width taken from POINTS can exceed 32 bits, and this also
  // makes the narrowing casts below lossless.
  if (width > std::numeric_limits<std::uint32_t>::max())
    return fail(why, "POINTS " + std::to_string(header.points) + " is more than a PCD cloud can hold");
  if (width * height != header.points) {
    return fail(why, "WIDTH x HEIGHT (" + std::to_string(width) + " x " + std::to_string(height) +
                         ") is not POINTS (" + std::to_string(header.points) + ")");
  }
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  // Last, so that faults in the header itself are reported first, and only possible now that
  // data_offset is known.
  return noHeaderLineAfterData(bytes, size, static_cast<std::size_t>(header.data_offset), why);
}
