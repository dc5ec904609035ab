/*
 * Turns the bytes of a PNG or TIFF image held in memory into one channel of depth samples:
 * integers from a PNG, floats from a TIFF. decodeDepthImage picks the decoder by the leading
 * bytes, and the decoder checks lengths and offsets against the file's size before it reads
 * through them. A PNG's data is gathered from its chunks, inflated and unfiltered before the
 * samples are unpacked, while a TIFF's strips are copied straight into place. A refusal returns
 * false with a reason in `why`, and `out` is meaningful only after a true return.
 */
#include "io/depth_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace depth_reading {
namespace {

// Returns false so that a check can give its reason and leave in one statement; a null `why` drops
// the text.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Each byte is widened to unsigned before its shift, as a byte of 0x80 or more moved up 24 bits
// would overflow an int. Bytes 00 00 01 02 give 258.
std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Width and height as the header gives them: refused when empty or when the
// pixels would take more memory than any depth camera's image needs.
bool checkSize(std::uint64_t width, std::uint64_t height, std::string* why) {
  if (width == 0 || height == 0)
    return fail(why, "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels: it holds none");
  // Each side is tested before the product, so a side too large to multiply is refused by itself.
  // The buffer sizes computed later rest on this limit.
  if (width > viewmatch::kMaxDepthPixels || height > viewmatch::kMaxDepthPixels ||
      width * height > viewmatch::kMaxDepthPixels)
    return fail(why, "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, over the " +
                         std::to_string(viewmatch::kMaxDepthPixels) + " a depth image may have");
  return true;
}

// Type 0, plain grey, has no name here because decodePng asks only about the types it refuses.
const char* pngColourName(int colour_type) {
  switch (colour_type) {
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey with alpha";
    case 6: return "RGBA";
    default: return "unknown";
  }
}

// Picks whichever of left, above and above-left lies closest to a + b - c. With a = 10, b = 20, c
// = 15 the estimate is 15 and c wins. Ties go to a, then b; another order would predict
// differently from the encoder and spoil every byte that follows.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters in place; `data` holds each row's filter byte
// followed by `row_bytes` bytes.
bool unfilter(std::vector<unsigned char>& data, std::size_t rows, std::size_t row_bytes, std::size_t pixel_bytes,
              std::string* why) {
  const std::size_t stride = row_bytes + 1;
  for (std::size_t r = 0; r < rows; ++r) {
    unsigned char* row = data.data() + r * stride + 1;
    // Rows are restored from the top down, so the row above already holds final bytes. The first
    // row has none, and zeros stand in for it.
    const unsigned char* above = r > 0 ? data.data() + (r - 1) * stride + 1 : nullptr;
    const int filter = row[-1];
    if (filter > 4)
      return fail(why, "row " + std::to_string(r) + " has filter type " + std::to_string(filter) +
                           ", which PNG does not define (0 to 4): the file is damaged");
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // The left neighbour is the same byte of the previous pixel: in a 16-bit image two bytes
      // back, so high bytes are predicted from high bytes. Going left to right in place means it
      // is already restored.
      const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
      const int b = above ? above[i] : 0;
      const int c = above && i >= pixel_bytes ? above[i - pixel_bytes] : 0;
      int predicted = 0;
      switch (filter) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // The sum is taken as an int and does not wrap at 256: 200 and 101 predict 150.
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: break;
      }
      // The cast keeps the sum modulo 256, as the filters require: 250 plus a prediction of 10
      // gives 4.
      row[i] = static_cast<unsigned char>(row[i] + predicted);
    }
  }
  return true;
}

// Inflates the image data into exactly `expected` bytes: less is a
// truncated image, more is a damaged one.
bool inflateExactly(const std::vector<unsigned char>& compressed, std::size_t expected,
                    std::vector<unsigned char>& out, std::string* why) {
  try {
    out.assign(expected + 1, 0);  // one byte more, to notice data beyond the image
  } catch (const std::bad_alloc&) {
    return fail(why, "the image does not fit in memory");
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return fail(why, "cannot start zlib's decompression");
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One call is enough because the whole input and the whole output buffer are at hand. Its status
  // alone does not tell short data from surplus data, so the byte count is examined as well.
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  const std::string message = stream.msg ? stream.msg : "";
  inflateEnd(&stream);
  // The order of these checks decides the message. Surplus data shows as the spare byte being
  // filled, whatever the status; zlib's own errors come before the short count, since a corrupt
  // stream usually falls short too and would be reported as truncated.
  if (produced > expected) return fail(why, "the image data holds more bytes than its size needs: the file is damaged");
  if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR)
    return fail(why, "the image data cannot be decompressed (" + (message.empty() ? "zlib error" : message) +
                         "): the file is damaged");
  if (produced < expected)
    return fail(why, "the image data ends after " + std::to_string(produced) + " of its " + std::to_string(expected) +
                         " bytes: the file is truncated or damaged");
  // All the pixels arrived, but zlib did not reach the end of the stream, where its checksum is
  // compared.
  if (status != Z_STREAM_END) return fail(why, "the image data's compressed stream does not end: the file is damaged");
  out.resize(expected);
  return true;
}

}  // namespace

bool decodePng(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why) {
  // Cleared before any check, so a refused file does not leave an earlier image's pixels behind.
  out = DepthPixels();
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return fail(why, "not a PNG file");
  std::size_t at = 8;
  bool header = false, ended = false;
  int bit_depth = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> compressed;
  while (!ended) {
    // A chunk takes at least 12 bytes: length, type and CRC of 4 each. `at` never passes `size`,
    // so the subtraction cannot wrap.
    if (size - at < 12)
      return fail(why, "the file ends inside a chunk at byte " + std::to_string(at) + ", before IEND: it is truncated");
    const std::uint32_t length = bigEndian32(bytes + at);
    const unsigned char* type = bytes + at + 4;
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (length > 0x7fffffffu) return fail(why, "chunk at byte " + std::to_string(at) + " has a length over 2^31 - 1");
    for (const char c : name)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return fail(why, "chunk at byte " + std::to_string(at) + " has no valid type: the file is damaged");
    // Compared by subtraction, as above, so that a large length cannot overflow a sum.
    if (size - at - 12 < length)
      return fail(why, "chunk " + name + " at byte " + std::to_string(at) + " is cut short: the file is truncated");
    const unsigned char* data = type + 4;
    // The CRC covers the type and the data but not the length field. The limit on the length above
    // keeps length + 4 within 32 bits.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(length + 4));
    if (crc != bigEndian32(data + length))
      return fail(why, "chunk " + name + " at byte " + std::to_string(at) + " fails its CRC check: the file is damaged");
    if (!header && name != "IHDR") return fail(why, "the first chunk is " + name + ", not IHDR: the file is damaged");
    if (name == "IHDR") {
      if (header) return fail(why, "holds a second IHDR chunk: the file is damaged");
      if (length != 13) return fail(why, "its IHDR chunk is " + std::to_string(length) + " bytes, not 13");
      header = true;
      width = bigEndian32(data);
      height = bigEndian32(data + 4);
      bit_depth = data[8];
      const int colour_type = data[9];
      // Checked before any image data is collected, so that a bad size costs no memory.
      if (!checkSize(width, height, why)) return false;
      if (colour_type != 0)
        return fail(why, "colour type " + std::to_string(colour_type) + " (" + pngColourName(colour_type) +
                             "): a depth image has one grey channel");
      if (bit_depth != 16 && bit_depth != 8)
        return fail(why, "a " + std::to_string(bit_depth) + "-bit image: depth images are 16-bit (or 8-bit)");
      if (data[10] != 0 || data[11] != 0)
        return fail(why, "compression or filter method is not PNG's 0: the file is damaged");
      if (data[12] == 1) return fail(why, "an Adam7-interlaced image, which is not read: save it without interlacing");
      if (data[12] != 0) return fail(why, "interlace method " + std::to_string(data[12]) + " is not PNG's");
    } else if (name == "IDAT") {
      // The IDAT chunks are pieces of a single zlib stream, cut at arbitrary places, so they are
      // joined before anything is inflated.
      compressed.insert(compressed.end(), data, data + length);
    } else if (name == "IEND") {
      // Bytes after IEND are not looked at.
      ended = true;
    } else if (name[0] >= 'A' && name[0] <= 'Z' && name != "PLTE") {
      // A critical chunk we do not know changes how the pixels read.
      return fail(why, "holds the critical chunk " + name + ", which is not read");
    }
    // The three fields around the data add 12. Ancillary chunks, whose type starts with a
    // lower-case letter, and PLTE are stepped over with nothing taken from them.
    at += 12 + length;
  }
  if (compressed.empty()) return fail(why, "holds no image data (no IDAT chunk)");
  const std::size_t pixel_bytes = static_cast<std::size_t>(bit_depth / 8);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel_bytes;
  std::vector<unsigned char> raw;
  // Each row has its filter byte in front: 640 x 480 pixels of 16 bits need 480 * 1281 = 614880
  // bytes.
  if (!inflateExactly(compressed, height * (row_bytes + 1), raw, why)) return false;
  // Swapping with an empty vector releases the memory, which clear() would keep, before the pixels
  // are allocated.
  std::vector<unsigned char>().swap(compressed);
  if (!unfilter(raw, height, row_bytes, pixel_bytes, why)) return false;
  out.width = width;
  out.height = height;
  out.integers.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t r = 0; r < height; ++r) {
    const unsigned char* row = raw.data() + r * (row_bytes + 1) + 1;
    std::uint16_t* to = out.integers.data() + r * width;
    // PNG stores 16-bit samples high byte first: 0x03 0xE8 reads as 1000. 8-bit samples keep their
    // value and are not stretched to the 16-bit range.
    for (std::size_t u = 0; u < width; ++u)
      to[u] = pixel_bytes == 2 ? static_cast<std::uint16_t>((row[2 * u] << 8) | row[2 * u + 1]) : row[u];
  }
  return true;
}

namespace {

// Reads a TIFF's numbers in its byte order, never past its end.
struct TiffReader {
  const unsigned char* bytes;
  std::size_t size;
  bool little;
  // Written with a subtraction so that no offset or count from the file can wrap the sum. u16 and
  // u32 test nothing themselves: a caller must have had a true answer from here, or a size check,
  // for the bytes it reads.
  bool has(std::uint64_t at, std::uint64_t count) const { return at <= size && count <= size - at; }
  std::uint32_t u16(std::size_t at) const {
    return little ? bytes[at] | (bytes[at + 1] << 8) : (bytes[at] << 8) | bytes[at + 1];
  }
  std::uint32_t u32(std::size_t at) const {
    return little ? std::uint32_t(bytes[at]) | (std::uint32_t(bytes[at + 1]) << 8) |
                        (std::uint32_t(bytes[at + 2]) << 16) | (std::uint32_t(bytes[at + 3]) << 24)
                  : bigEndian32(bytes + at);
  }
};

// One IFD entry's values (SHORT or LONG), wherever they are stored.
bool tiffValues(const TiffReader& tiff, std::size_t entry, std::vector<std::uint32_t>& values, std::string* why) {
  // An entry is 12 bytes: tag, type, count, then the value field at offset 8. The caller has
  // checked that they lie within the file.
  const std::uint32_t tag = tiff.u16(entry), type = tiff.u16(entry + 2), count = tiff.u32(entry + 4);
  if (type != 3 && type != 4)
    return fail(why, "tag " + std::to_string(tag) + " has value type " + std::to_string(type) + ", not SHORT or LONG");
  const std::uint64_t width = type == 3 ? 2 : 4;
  if (count == 0) return fail(why, "tag " + std::to_string(tag) + " has no value");
  if (count > viewmatch::kMaxDepthPixels) return fail(why, "tag " + std::to_string(tag) + " has too many values");
  const std::uint64_t bytes = width * count;
  // Up to 4 bytes of values sit in the entry itself; otherwise the field holds their offset in the
  // file. Two SHORTs are read in place, three take 6 bytes and are read elsewhere.
  const std::size_t at = bytes <= 4 ? entry + 8 : tiff.u32(entry + 8);
  if (!tiff.has(at, bytes))
    return fail(why, "the values of tag " + std::to_string(tag) + " lie beyond the end of the file: it is truncated");
  // Sized only once the values are known to be in the file, so a false count cannot claim more
  // memory than the file's size warrants.
  values.resize(count);
  for (std::uint32_t k = 0; k < count; ++k) values[k] = type == 3 ? tiff.u16(at + 2 * k) : tiff.u32(at + 4 * k);
  return true;
}

}  // namespace

bool decodeTiff(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why) {
  out = DepthPixels();
  if (size < 8 || !((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
    return fail(why, "not a TIFF file");
  const TiffReader tiff{bytes, size, bytes[0] == 'I'};
  const std::uint32_t magic = tiff.u16(2);
  if (magic == 43) return fail(why, "a BigTIFF file, which is not read: save it as a classic TIFF");
  if (magic != 42) return fail(why, "not a TIFF file");
  const std::uint32_t ifd = tiff.u32(4);
  // The entry count has to be readable before the entries' extent can be checked. Only this first
  // directory is read.
  if (!tiff.has(ifd, 2)) return fail(why, "its first directory lies beyond the end of the file: it is truncated");
  const std::uint32_t entries = tiff.u16(ifd);
  if (!tiff.has(ifd + 2, 12ull * entries)) return fail(why, "its first directory is cut short: the file is truncated");
  // These are the values that hold when a tag is absent. Width and height have no default, so a
  // file without them is refused by checkSize as 0 pixels wide or high.
  std::uint32_t width = 0, height = 0, bits = 1, samples = 1, compression = 1, sample_format = 1, planar = 1;
  // Without the rows-per-strip tag the whole image is one strip, which this largest value yields
  // in the division below.
  std::uint32_t rows_per_strip = 0xffffffffu;
  std::vector<std::uint32_t> offsets, counts, values;
  for (std::uint32_t k = 0; k < entries; ++k) {
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(k);
    const std::uint32_t tag = tiff.u16(entry);
    if (tag == 322 || tag == 323 || tag == 324 || tag == 325)
      return fail(why, "a tiled TIFF, which is not read: save it in strips");
    // Tags listed here keep their first value in the variable chosen. The strip offsets (273) and
    // strip sizes (279) keep their whole lists, and other tags are skipped.
    std::uint32_t* single = tag == 256   ? &width
                            : tag == 257 ? &height
                            : tag == 258 ? &bits
                            : tag == 259 ? &compression
                            : tag == 277 ? &samples
                            : tag == 278 ? &rows_per_strip
                            : tag == 284 ? &planar
                            : tag == 339 ? &sample_format
                                         : nullptr;
    if (single || tag == 273 || tag == 279) {
      if (!tiffValues(tiff, entry, values, why)) return false;
      if (single) *single = values[0];
      // Several bit depths mean several channels, even if the samples tag is missing: 8, 8, 8 sets
      // 3. A samples tag read later overrides this.
      if (tag == 258 && values.size() > 1) samples = static_cast<std::uint32_t>(values.size());
      if (tag == 273) offsets = values;
      if (tag == 279) counts = values;
    }
  }
  if (samples != 1)
    return fail(why, "an image of " + std::to_string(samples) + " channels: a depth image has one");
  if (sample_format != 3 || bits != 32)
    return fail(why, "its samples are " + std::to_string(bits) + "-bit " +
                         (sample_format == 3 ? "floats" : sample_format == 2 ? "signed integers" : "integers") +
                         ": a TIFF depth image is 32-bit float (16-bit depth images: PNG)");
  if (compression != 1)
    return fail(why, "compressed (method " + std::to_string(compression) + "): only uncompressed TIFF is read");
  // With a single channel both planar layouts store the samples alike, so either is accepted.
  if (planar != 1 && planar != 2) return fail(why, "planar configuration " + std::to_string(planar) + " is not TIFF's");
  if (!checkSize(width, height, why)) return false;
  if (rows_per_strip == 0) return fail(why, "its strips hold 0 rows: the file is damaged");
  // Rounded up, so a shorter last strip counts: 480 rows in strips of 100 make 579 / 100 = 5. The
  // sum is 64-bit because the default rows_per_strip would wrap a 32-bit one.
  const std::uint64_t strips = (std::uint64_t(height) + rows_per_strip - 1) / rows_per_strip;
  if (offsets.size() != strips || counts.size() != strips)
    return fail(why, "it gives " + std::to_string(offsets.size()) + " strip offsets and " +
                         std::to_string(counts.size()) + " strip sizes for its " + std::to_string(strips) +
                         " strips: the file is damaged");
  out.width = width;
  out.height = height;
  out.floats = true;
  // Filled strip by strip from here, so a strip refused below leaves `out` with its size set and
  // only some of its pixels read.
  out.reals.resize(std::size_t(width) * height);
  const std::uint64_t row_bytes = 4ull * width;
  for (std::uint64_t s = 0; s < strips; ++s) {
    const std::uint64_t first = s * rows_per_strip;
    // The last strip may hold fewer rows: in the example of 480 rows, strip 4 starts at row 400
    // and has 80.
    const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height - first);
    const std::uint64_t needed = rows * row_bytes;
    // A strip may be larger than its rows need; the surplus is ignored.
    if (counts[s] < needed || !tiff.has(offsets[s], needed))
      return fail(why, "strip " + std::to_string(s) + " is cut short: the file is truncated");
    for (std::uint64_t i = 0; i < rows * width; ++i) {
      // The word is put together in the file's byte order, then its bits are copied into a float.
      // A cast would convert the number instead, and NaN or infinite samples pass through for the
      // caller to handle.
      const std::uint32_t word = tiff.u32(offsets[s] + 4 * i);
      float value;
      std::memcpy(&value, &word, 4);
      out.reals[first * width + i] = value;
    }
  }
  return true;
}

// The content decides, not a file name. Four bytes are enough to choose PNG, so a file damaged
// later in its signature gets decodePng's message instead of the general one.
bool decodeDepthImage(const unsigned char* bytes, std::size_t size, DepthPixels& out, std::string* why) {
  if (size >= 4 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
    return decodePng(bytes, size, out, why);
  if (size >= 2 && ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
    return decodeTiff(bytes, size, out, why);
  out = DepthPixels();
  return fail(why, size == 0 ? "the file is empty: not a depth image" : "neither a PNG nor a TIFF file: not a depth image");
}

}  // namespace depth_reading
