#pragma once
// Processor time of the whole process (all threads), as every timing line
// reports it.

#include <ctime>

namespace viewmatch {

// Milliseconds between two process-clock readings.
double diffclock(long clock1, long clock2);

// Started when constructed; ms() is the processor time since.
class CpuStopwatch {
 public:
  CpuStopwatch() : start_(static_cast<long>(std::clock())) {}
  double ms() const { return diffclock(start_, static_cast<long>(std::clock())); }

 private:
  long start_;
};

// Writes the processor time of its own lifetime into `out` when it ends.
class ScopedCpuTimer {
 public:
  explicit ScopedCpuTimer(double& out) : out_(out) {}
  ~ScopedCpuTimer() { out_ = watch_.ms(); }
  ScopedCpuTimer(const ScopedCpuTimer&) = delete;
  ScopedCpuTimer& operator=(const ScopedCpuTimer&) = delete;

 private:
  double& out_;
  CpuStopwatch watch_;
};

}  // namespace viewmatch
