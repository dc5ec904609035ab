#include "pipeline/timing.h"

#include <iostream>

namespace viewmatch {

double diffclock(long clock1, long clock2) {
  const long diffticks = clock2 - clock1;
  return static_cast<double>(diffticks) / 1000.0;
}

}  // namespace viewmatch

void printTimingLine(const char* label, double ms) { std::cout << label << ms << " ms" << std::endl << std::endl; }
