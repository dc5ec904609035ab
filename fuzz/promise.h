#pragma once
// What every fuzz target does with a broken promise: say which, and abort so
// that libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}
