/*
 * Converts differences of process-clock ticks to milliseconds by dividing by 1000: 2500 ticks
 * print as 2.5 ms.
 */
#include "pipeline/timing.h"

#include <iostream>

#include "config/settings.h"

double diffclock(long clock1, long clock2) {
  const long diffticks = clock2 - clock1;
  return static_cast<double>(diffticks) / 1000.0;
}

void printTimingLine(const char* label) {
  std::cout << label << diffclock(start, end) << " ms" << std::endl << std::endl;
}
