/*
 * Reports progress on stderr, throttled by a steady clock so that frequent update calls stay cheap
 * to read. The destructor calls finish, which acts once, so an explicit earlier call is harmless.
 */
#include "common/progress.h"

#include <unistd.h>

#include <cstdio>

Progress::Progress(std::string label, long total)
    : label_(std::move(label)),
      total_(total),
      tty_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(long done) {
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1)) return;
  const auto interval = tty_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
  // The first report past the initial second skips the interval test, because shown_ is still
  // false.
  if (shown_ && now - last_ < interval) return;
  last_ = now;
  shown_ = true;
  // Truncates: 2 of 3 gives 66. A total of 0 would otherwise divide by zero.
  const int percent = total_ > 0 ? static_cast<int>(100 * done / total_) : 100;
  std::fprintf(stderr, "%s%s: %ld/%ld (%d %%)%s", tty_ ? "\r" : "", label_.c_str(), done, total_, percent,
               tty_ ? "" : "\n");
  std::fflush(stderr);
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (shown_ && tty_) {
    std::fprintf(stderr, "\r%s: %ld/%ld (100 %%)\n", label_.c_str(), total_, total_);
    std::fflush(stderr);
  }
}
