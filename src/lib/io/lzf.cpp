#include "io/lzf.h"

#include <cstring>

// Unpacks LZF data (a control byte below 32 starts a run of that many plus one
// literal bytes; any other is a copy of earlier output: its top 3 bits plus 2
// bytes long, extended by a further byte when they are all set, from the
// distance its low 5 bits and the next byte give). Our own decoder, so that
// reading a compressed file needs nothing of PCL's I/O library, which brings in
// VTK. Returns the bytes written, or 0 when the data does not fit the output or
// points outside what has been written: corrupt.
std::size_t lzfDecode(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
  std::size_t i = 0, o = 0;
  while (i < in_size) {
    const unsigned control = in[i++];
    if (control < 32) {
      const std::size_t run = control + 1u;
      if (run > in_size - i || run > out_size - o) return 0;
      std::memcpy(out + o, in + i, run);
      i += run;
      o += run;
      continue;
    }
    std::size_t length = control >> 5;
    if (length == 7) {
      if (i == in_size) return 0;
      length += in[i++];
    }
    if (i == in_size) return 0;
    const std::size_t distance = ((control & 0x1fu) << 8) + in[i++] + 1;
    length += 2;
    if (distance > o || length > out_size - o) return 0;
    // Byte by byte: a copy may overlap the bytes it writes (a repeated pattern).
    for (std::size_t k = 0; k < length; ++k, ++o) out[o] = out[o - distance];
  }
  return o;
}
