#pragma once
// A PCD file's content read into a cloud, with exactly the layout its header
// gives (the rules are in pcd_loading.h). Shared by the readers of files and of
// bytes in memory; not part of the library's interface.

#include <cstddef>
#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace pcd_reading {

// Sets `why` (when given) and returns false, for one-line refusals.
inline bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace pcd_reading

// Parses the header of `bytes` and reads x, y and z (with `slots` 6 also vp_x,
// vp_y and vp_z) of every point. `point_count` (may be null) gets the number of
// points the header declares. With `centre`, the cloud is moved as
// loadPcdFileCentred says. Nothing escapes as an exception.
bool readPcdCloud(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointXYZ>& cloud, int slots,
                  std::string* why, std::uint64_t* point_count, double* centre = nullptr, bool centre_given = false);
bool readPcdCloud(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointWithViewpoint>& cloud, int slots,
                  std::string* why, std::uint64_t* point_count, double* centre = nullptr, bool centre_given = false);
