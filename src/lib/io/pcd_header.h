#pragma once
// The header of a PCD file, parsed once by our own code: loading reads the data
// section with exactly this layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PcdField {
  std::string name;
  std::uint32_t size = 4;   // bytes of one value
  char type = 'F';          // 'F', 'I', 'U' (upper case), or what else the file says
  std::uint32_t count = 1;  // values per point
  std::uint64_t offset = 0; // of its first byte within a binary point
  std::uint64_t bytes() const { return std::uint64_t{size} * count; }
};

enum class PcdData { ascii, binary, binary_compressed };

struct PcdHeader {
  std::vector<PcdField> fields;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t points = 0;
  double viewpoint[7] = {0, 0, 0, 1, 0, 0, 0};  // tx ty tz qw qx qy qz
  PcdData data = PcdData::ascii;
  std::uint64_t data_offset = 0;  // where the data section starts in the file
  std::uint64_t point_bytes = 0;  // bytes of one point in a binary data section
  std::uint64_t values_per_point = 0;  // values on one line of an ascii data section

  // Index of the field named `name`, or -1.
  int find(const std::string& name) const;
};

// Parses the header at the start of `bytes`, the file's content. Reads what
// PCL 1.13's own reader reads: keywords matched at the start of a line's first
// word as PCL does, trailing words PCL ignores, TYPE letters of either case,
// DATA kinds by their prefix (and "ascii" in any case), no SIZE and TYPE
// meaning float32 fields, WIDTH and HEIGHT inferred from POINTS the way PCL
// infers them. Refuses, with the reason in `why` (may be null), whatever PCL
// would read inconsistently or not at all, and in particular a data section
// whose first line PCL would still take for a header line (PCL goes on reading
// header keywords after DATA, so such a file has two different layouts).
bool parsePcdHeader(const char* bytes, std::size_t size, PcdHeader& header, std::string* why);
