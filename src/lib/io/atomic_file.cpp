#include "io/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a name that is a symbolic link (or a chain of them) leads, the last
// link's target even when nothing is there yet: a file written through a link
// must replace what the link names, not the link.
std::string followLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 2);
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (length < 0 || static_cast<std::size_t>(length) >= target.size() - 1) return current;
    const std::string next(target.data(), static_cast<std::size_t>(length));
    current = next[0] == '/' ? next : directoryOf(current) + "/" + next;
  }
  return current;  // a loop: the rename fails and says so
}

// Whether `path` is this process's standard output or error: a file the shell
// opened for us (/dev/stdout with the output redirected to a file, or that
// file by name). Replacing it would take the report from under the stream.
bool isOwnStream(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino) return true;
  }
  return false;
}

// 0666 less the umask, read without changing it (umask() would, for every thread).
mode_t newFileMode() {
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(0666 & ~mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The temporary files being written, for a signal handler: fixed buffers, as
// it may neither allocate nor lock. Slots are claimed by the writing thread
// only; a slot's path is complete before it is marked used.
constexpr int kTemporarySlots = 4;
constexpr std::size_t kTemporaryPathMax = 4096;
char g_temporary_paths[kTemporarySlots][kTemporaryPathMax];
volatile std::sig_atomic_t g_temporary_used[kTemporarySlots];

extern "C" void removeTemporariesAndReraise(int signal_number) {
  for (int i = 0; i < kTemporarySlots; ++i)
    if (g_temporary_used[i]) ::unlink(g_temporary_paths[i]);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

int rememberTemporary(const std::string& path) {
  if (path.size() >= kTemporaryPathMax) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i]) continue;
    std::memcpy(g_temporary_paths[i], path.c_str(), path.size() + 1);
    g_temporary_used[i] = 1;
    return i;
  }
  return -1;
}

void forgetTemporary(int slot) {
  if (slot >= 0) g_temporary_used[slot] = 0;
}

// A written temporary file, removed unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    forgetTemporary(slot_);
  }

  bool write(const std::string& target, const std::function<bool(const std::string&)>& fill, std::string* why) {
    if (!targetCanBeReplaced(target, why)) return false;
    target_ = followLinks(target);
    std::string pattern = directoryOf(target_) + "/." + nameOf(target_) + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Blocked while the file comes into being and is recorded: a signal in
    // between would leave it behind.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    const int fd = ::mkstemp(buffer.data());
    const int open_error = errno;
    if (fd >= 0) {
      path_ = buffer.data();
      slot_ = rememberTemporary(path_);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return fail(why, "cannot write " + target + ": " + std::strerror(open_error));
    ::close(fd);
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
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      return fail(why, "cannot write " + target + ": " + std::strerror(errno));
    path_.clear();
    forgetTemporary(slot_);
    slot_ = -1;
    return true;
  }

 private:
  std::string path_;
  std::string target_;  // the file replaced: the target's own name, links followed
  int slot_ = -1;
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

bool mayReplace(const std::string& path, std::string* why) {
  struct stat info {};
  if (isOwnStream(path)) return fail(why, "is this run's standard output or error: it would be replaced");
  if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return true;
  if (S_ISDIR(info.st_mode)) return fail(why, "is a folder");
  return fail(why, std::string("is ") + fileKind(info.st_mode) + ", not a regular file: it would be replaced");
}

bool targetCanBeReplaced(const std::string& path, std::string* why) {
  std::string kind;
  if (mayReplace(path, &kind)) return true;
  return fail(why, "cannot write " + path + ": it " + (kind == "is a folder" ? "is a directory" : kind));
}

const char* fileKind(unsigned int mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISREG(mode)) return "a regular file";
  return "a special file";
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void installTemporaryFileCleanup() {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndReraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool canWriteFile(const std::string& path, std::string* why) {
  if (path.empty()) return fail(why, "no file name");
  if (!mayReplace(path, why)) return false;
  struct stat info {};
  const std::string folder = directoryOf(followLinks(path));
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
        return std::fclose(file) == 0 && written && synced;
      },
      why);
}
