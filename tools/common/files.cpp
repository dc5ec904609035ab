/*
 * Creates directory paths with mkdir and tests for them with stat, which follows links.
 */
#include "common/files.h"

#include <sys/stat.h>

bool makeDirectories(const std::string& path) {
  std::string partial;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // For "a/b" this checks "a" at the slash and "a/b" at the end; the empty text before a leading
    // slash is skipped.
    if ((i == path.size() || path[i] == '/') && !partial.empty()) {
      struct stat info {};
      if (stat(partial.c_str(), &info) != 0) {
        if (mkdir(partial.c_str(), 0755) != 0) return false;
      } else if (!S_ISDIR(info.st_mode)) {
        return false;
      }
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
