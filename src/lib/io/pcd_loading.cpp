/*
 * Loads a PCD file in two steps: the whole file is copied into memory, then readPcdCloud parses
 * that buffer and fills the cloud. The path-based functions go through loadFile, while
 * loadPcdBytes hands the caller's buffer straight to the same parser. The overloads differ in the
 * point type, and in the slot count that has to match it.
 */
#include "io/pcd_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "io/pcd_data.h"

namespace {

using pcd_reading::fail;

// The whole content of a regular file.
bool readWholeFile(const std::string& path, std::vector<char>& content, std::string* why) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(why, std::string("cannot open the file: ") + std::strerror(errno));
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  // Opening a directory read-only succeeds, so it is caught here and gets its own message.
  if (ok && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(why, "a directory, not a PCD file");
  }
  if (!ok || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(why, "not a regular file");
  }
  // The size comes from the file system, so a huge file fails here as an ordinary refusal, with
  // the descriptor closed, instead of an exception reaching the caller.
  try {
    content.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return fail(why, "the file does not fit in memory");
  }
  std::size_t done = 0;
  // One read may return fewer bytes than asked for, so this repeats until the size seen by fstat
  // is reached; bytes appended later are ignored.
  while (done < content.size()) {
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(why, std::string("cannot read the file: ") + std::strerror(error));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file cut from 1000 to 600 bytes after fstat ends the loop with done at 600; trimming keeps
  // the 400 unread zero bytes from being parsed as data.
  content.resize(done);
  return true;
}

// `slots` is 3 for x, y and z, or 6 when the point also has vp_x, vp_y and vp_z.
template <typename PointT>
bool loadFile(const std::string& path, pcl::PointCloud<PointT>& cloud, int slots, std::string* why,
              std::uint64_t* point_count, double* centre = nullptr, bool centre_given = false) {
  // Cleared before reading, so that a file that cannot be read also leaves the cloud empty.
  cloud.clear();
  std::vector<char> content;
  // Returning here leaves `point_count` as the caller set it.
  if (!readWholeFile(path, content, why)) return false;
  return readPcdCloud(content.data(), content.size(), cloud, slots, why, point_count, centre, centre_given);
}

}  // namespace

bool checkPcdFile(const std::string& path, std::string* why) { return checkPcdFile(path, why, nullptr); }

bool checkPcdFile(const std::string& path, std::string* why, std::uint64_t* point_count) {
  // The check is a full load into a cloud that is then discarded, so it costs as much time and
  // memory as loading.
  pcl::PointCloud<pcl::PointXYZ> cloud;
  return loadFile(path, cloud, 3, why, point_count);
}

bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud, std::string* why) {
  return loadFile(path, cloud, 3, why, nullptr);
}

bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud, std::string* why) {
  return loadFile(path, cloud, 6, why, nullptr);
}

bool loadPcdFileCentred(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud, double centre[3],
                        std::string* why, bool centre_given) {
  return loadFile(path, cloud, 3, why, nullptr, centre, centre_given);
}

bool loadPcdFileCentred(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud, double centre[3],
                        std::string* why, bool centre_given) {
  return loadFile(path, cloud, 6, why, nullptr, centre, centre_given);
}

bool loadPcdBytes(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointXYZ>& cloud, std::string* why) {
  return readPcdCloud(bytes, size, cloud, 3, why, nullptr);
}

bool loadPcdBytes(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointWithViewpoint>& cloud,
                  std::string* why) {
  return readPcdCloud(bytes, size, cloud, 6, why, nullptr);
}
