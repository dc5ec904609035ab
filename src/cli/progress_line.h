#pragma once
// How far a run is, on standard error, for a person watching a terminal: the
// view being analysed out of how many, the time so far and an estimate of what
// is left, redrawn on one line. Nothing is written when standard error is not a
// terminal, so reports piped or redirected stay exactly as they are.

#include <chrono>
#include <cstddef>
#include <cstdio>

class ProgressLine {
 public:
  // `stream` is where the line goes and `enabled` whether to draw at all (by
  // default: standard error, when it is a terminal).
  explicit ProgressLine(std::size_t total);
  ProgressLine(std::size_t total, std::FILE* stream, bool enabled);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // View `index` (from 0) begins; `index` views are done.
  void begin(std::size_t index);
  // Clears the line (also done when it goes out of scope).
  void clear();

 private:
  std::size_t total_;
  std::FILE* stream_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};
