/*
 * Converts clock-tick differences to milliseconds, at POSIX's million ticks a second.
 */
#include "core/stopwatch.h"

namespace viewmatch {

double diffclock(long clock1, long clock2) {
  const long diffticks = clock2 - clock1;
  return static_cast<double>(diffticks) / 1000.0;
}

}  // namespace viewmatch
