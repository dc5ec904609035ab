#pragma once
// Reading PCD files without trusting them.

#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Checks that `path` is a regular, readable file whose PCD header is complete and
// consistent and whose data section is as long as the header promises. PCL's
// reader crashes on an empty file or any non-PCD text and never returns on a
// directory, so every file goes through this check first. On failure `why` says
// what is wrong (for the caller's message); it may be null.
bool checkPcdFile(const std::string& path, std::string* why);
// The same, also giving the number of points the header declares.
bool checkPcdFile(const std::string& path, std::string* why, std::uint64_t* point_count);

// checkPcdFile, then pcl::io::loadPCDFile. Returns false when either fails; the
// cloud's content is then unspecified.
bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud);
bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud);
