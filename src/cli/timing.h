#pragma once
// The console's timing lines.

#include "core/stopwatch.h"

// Prints `label`, the milliseconds `ms`, " ms", a line end and an empty line.
void printTimingLine(const char* label, double ms);

// Prints the timing line `label` for its own lifetime when it ends.
class ScopedTimingLine {
 public:
  explicit ScopedTimingLine(const char* label, bool print = true) : label_(label), print_(print) {}
  ~ScopedTimingLine() {
    if (print_) printTimingLine(label_, watch_.ms());
  }
  ScopedTimingLine(const ScopedTimingLine&) = delete;
  ScopedTimingLine& operator=(const ScopedTimingLine&) = delete;

 private:
  const char* label_;
  bool print_;
  viewmatch::CpuStopwatch watch_;
};
