/*
 * Checks in advance whether an output path looks writable, and writes a complete text by handing
 * writeFileAtomically a callback that fills the temporary file.
 */
#include "pipeline/output_file.h"

#include "pipeline/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// "out.json" gives ".", "/out.json" gives "/", and "a/b.json" gives "a".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool canWriteFile(const std::string& path, std::string* why) {
  if (path.empty()) return fail(why, "no file name");
  struct stat info {};
  // A failing stat is accepted here, since the file need not exist yet.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(why, "is a folder");
  const std::string folder = folderOf(path);
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(why, "its folder does not exist");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(why, "its folder is not writable");
  return true;
}

bool writeWholeFile(const std::string& path, const std::string& content, std::string* why) {
  return writeFileAtomically(
      path,
      [&content](const std::string& temporary) {
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file) return false;
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        const bool synced = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        // fclose comes first in the condition so that the file is closed even after a failed write
        // or sync; its own failure also counts.
        return std::fclose(file) == 0 && written && synced;
      },
      why);
}
