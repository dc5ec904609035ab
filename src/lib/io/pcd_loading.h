#pragma once
// Reading PCD files without trusting them.
//
// The header is parsed once, by our own code (io/pcd_header.h), and the
// data section is read with exactly that layout: ascii, binary and
// binary_compressed. x, y and z (and vp_x, vp_y, vp_z when the point has them)
// may be stored as float32 or float64. Points with a coordinate that is not a
// finite number are dropped; an organized cloud (HEIGHT above 1) keeps its
// layout instead, with such points' x, y and z set to NaN and is_dense false.
// A cloud with a coordinate beyond +/-1e18, where the nearest-neighbour search
// breaks down, is refused. On failure `why` (may be null) says what is wrong in
// one line, without the file's name, and the cloud is left empty.

#include <cstddef>
#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Checks that `path` is a regular, readable PCD file that loadPcdFile reads into
// a pcl::PointXYZ cloud; `point_count` (may be null) is set to the number of
// points its header declares.
bool checkPcdFile(const std::string& path, std::string* why);
bool checkPcdFile(const std::string& path, std::string* why, std::uint64_t* point_count);

// Reads a cloud; false, with the reason in `why`, when the file is refused.
// vp_x, vp_y and vp_z are 0 when the file has no such fields.
bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud, std::string* why = nullptr);
bool loadPcdFile(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud,
                 std::string* why = nullptr);

// loadPcdFile with the cloud moved so that the centre of its finite points'
// bounds is the origin: the move is made in double precision, before the
// values become floats, so that a scan kilometres from its frame's origin
// keeps the precision of its spacing. The viewpoints and the header's sensor
// origin move with the points; `centre` gets the move (0 for a cloud without
// finite points): a point's place in the file is the cloud's point + centre.
// With `centre_given`, `centre` is the move to make instead (clouds that share
// a frame are moved alike).
bool loadPcdFileCentred(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud, double centre[3],
                        std::string* why = nullptr, bool centre_given = false);
bool loadPcdFileCentred(const std::string& path, pcl::PointCloud<pcl::PointWithViewpoint>& cloud, double centre[3],
                        std::string* why = nullptr, bool centre_given = false);

// The same on a file's content in memory.
bool loadPcdBytes(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointXYZ>& cloud,
                  std::string* why = nullptr);
bool loadPcdBytes(const char* bytes, std::size_t size, pcl::PointCloud<pcl::PointWithViewpoint>& cloud,
                  std::string* why = nullptr);
