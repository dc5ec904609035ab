#pragma once
// LZF, the compression of PCD's binary_compressed data.

#include <cstddef>

// Unpacks `in` into `out`; the bytes written, or 0 when the data is corrupt.
std::size_t lzfDecode(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size);
