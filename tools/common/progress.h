#pragma once
// Progress on standard error for work that takes more than a moment: nothing is
// shown during the first second; after that a terminal sees one line redrawn in
// place, and a file or pipe a line every five seconds.

#include <chrono>
#include <string>

class Progress {
 public:
  Progress(std::string label, long total);
  ~Progress();
  void update(long done);
  void finish();

 private:
  std::string label_;
  long total_;
  bool tty_;
  bool shown_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};
