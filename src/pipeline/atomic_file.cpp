/*
 * Builds each new file as a temporary one next to its target and publishes it with a rename.
 * TempFile does the work: write() creates and fills the temporary file, renameTo() moves it, and
 * the destructor removes it as long as path_ is still set. The writing functions chain these steps
 * with &&, so the first failure stops the chain and leaves the cleanup to the destructors.
 */
#include "pipeline/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// Returns false in every case, so a caller can store the reason and give up in one return
// statement.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// "a/b/c.pcd" gives "a/b", "/c.pcd" gives "/" and a bare "c.pcd" gives ".".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0666 less the umask, read without changing it (umask() would, for every thread).
mode_t newFileMode() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    // A mask of 022 gives 0644.
    if (found) return static_cast<mode_t>(0666 & ~mask);
  }
  // Fallback when the status file gives no mask: umask() reports the old mask only by setting a
  // new one, so the old one is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// A written temporary file, removed unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool write(const std::string& target, const std::function<bool(const std::string&)>& fill, std::string* why) {
    struct stat info {};
    // rename() could not replace a directory with a file, so this is found out before the writer
    // does its work.
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return fail(why, "cannot write " + target + ": it is a directory");
    // The same directory keeps the rename within one file system, which rename() cannot leave.
    // "out/a.pcd" is written as "out/.a.pcd.tmp-" plus six characters that mkstemp fills in.
    std::string pattern = directoryOf(target) + "/." + nameOf(target) + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) return fail(why, "cannot write " + target + ": " + std::strerror(errno));
    ::close(fd);
    // From here on the destructor removes the file, whichever return is taken below.
    path_ = buffer.data();
    bool written = false;
    std::string error;
    try {
      written = fill(path_);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (!written) {
      return fail(why, "cannot write " + target + (error.empty() ? std::string() : ": " + error.substr(0, 200)));
    }
    // Whatever the writer did to the permissions (PCL's sets lock bits while it
    // writes), the file gets those of any new file.
    if (::chmod(path_.c_str(), newFileMode()) != 0)
      return fail(why, "cannot write " + target + ": " + std::strerror(errno));
    return true;
  }

  bool renameTo(const std::string& target, std::string* why) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return fail(why, "cannot write " + target + ": " + std::strerror(errno));
    // An empty path_ tells the destructor that nothing is left to remove.
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

bool writeFileAtomically(const std::string& path, const std::function<bool(const std::string& tmp_path)>& write,
                         std::string* why) {
  TempFile temp;
  return temp.write(path, write, why) && temp.renameTo(path, why);
}

bool writeFilePairAtomically(const std::string& first_path,
                             const std::function<bool(const std::string& tmp_path)>& write_first,
                             const std::string& second_path,
                             const std::function<bool(const std::string& tmp_path)>& write_second,
                             std::string* why) {
  TempFile first, second;
  return first.write(first_path, write_first, why) && second.write(second_path, write_second, why) &&
         first.renameTo(first_path, why) && second.renameTo(second_path, why);
}

bool canWriteFile(const std::string& path, std::string* why) {
  if (path.empty()) return fail(why, "no file name");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return fail(why, "is a folder");
  const std::string folder = directoryOf(path);
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(why, "its folder does not exist");
  // The rename changes the folder's entries, so the folder's permissions count here, not those of
  // an existing file.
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
        // fflush hands stdio's buffer to the kernel, and only then can fsync push it to the disk;
        // both happen before the rename.
        const bool synced = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        // fclose stands first so that the file is closed even when a step above failed.
        return std::fclose(file) == 0 && written && synced;
      },
      why);
}
