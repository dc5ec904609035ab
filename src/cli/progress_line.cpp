#include "cli/progress_line.h"

#include <unistd.h>

#include <string>

namespace {

std::string duration(double seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  } else {
    const long whole = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

ProgressLine::ProgressLine(std::size_t total) : ProgressLine(total, stderr, isatty(STDERR_FILENO) != 0) {}

ProgressLine::ProgressLine(std::size_t total, std::FILE* stream, bool enabled)
    : total_(total), stream_(stream), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::begin(std::size_t index) {
  if (!enabled_) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string left = "estimating";
  if (index > 0) left = "about " + duration(elapsed / static_cast<double>(index) * static_cast<double>(total_ - index)) + " left";
  // \r and erase-to-end-of-line: a shorter line leaves nothing of a longer one.
  std::fprintf(stream_, "\rviewmatch: model view %zu of %zu, %s elapsed, %s\033[K", index + 1, total_,
               duration(elapsed).c_str(), left.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::fprintf(stream_, "\r\033[K");
  std::fflush(stream_);
  drawn_ = false;
}
