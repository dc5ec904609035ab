#include "pipeline/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool canWriteFile(const std::string& path, std::string* why) {
  if (path.empty()) return fail(why, "no file name");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(why, "is a folder");
  const std::string folder = folderOf(path);
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(why, "its folder does not exist");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(why, "its folder is not writable");
  return true;
}

bool replaceFile(const std::string& path, const std::function<bool(const std::string&, std::string*)>& write,
                 std::string* why) {
  // The temporary file lies in the same folder, so the rename cannot cross file
  // systems, and starts with a dot, so nothing that lists the folder takes it
  // for a result.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "." + name + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return fail(why, std::string("cannot create a file beside it: ") + std::strerror(errno));
  // mkstemp makes the file its owner's alone; results are ordinary files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool opened = ::fchmod(fd, 0666 & ~mask) == 0;
  ::close(fd);
  std::string reason = "cannot write it";
  if (!opened || !write(temporary, &reason)) {
    ::unlink(temporary.c_str());
    return fail(why, reason);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail(why, "cannot put it in place: " + reason);
  }
  return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string* why) {
  return replaceFile(
      path,
      [&content](const std::string& temporary, std::string* reason) {
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file) return fail(reason, std::string("cannot write it: ") + std::strerror(errno));
        const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
        const int saved = errno;
        const bool synced = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        if (std::fclose(file) != 0 || !written || !synced)
          return fail(reason, std::string("cannot write it: ") + std::strerror(written ? errno : saved));
        return true;
      },
      why);
}
