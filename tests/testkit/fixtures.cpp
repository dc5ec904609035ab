/*
 * Creates the input files and directories that tests hand to the tool. Both writeCloud overloads
 * share one template, so the two point types get the same handling of empty clouds and failures.
 * makeRunDir only lays out empty directories; the test fills them afterwards.
 */
#include "testkit/fixtures.h"

#include <sys/stat.h>

#include <stdexcept>

#include <pcl/io/pcd_io.h>

#include "testkit/tool_runner.h"

namespace {

template <typename PointT>
void write(const std::string& path, const pcl::PointCloud<PointT>& cloud, bool ascii) {
  pcl::PCDWriter writer;
  if (cloud.empty()) {  // the writer refuses empty clouds; the format allows them
    // The generated header ends before its DATA line, so that line is added here to complete a
    // file with zero points.
    writeFile(path, writer.generateHeader(cloud, 0) + "DATA ascii\n");
    return;
  }
  if (writer.write(path, cloud, !ascii) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void writeCloud(const std::string& path, const pcl::PointCloud<pcl::PointXYZ>& cloud, bool ascii) {
  write(path, cloud, ascii);
}

void writeCloud(const std::string& path, const pcl::PointCloud<pcl::PointWithViewpoint>& cloud, bool ascii) {
  write(path, cloud, ascii);
}

pcl::PointCloud<pcl::PointWithViewpoint> withViewpoint(const pcl::PointCloud<pcl::PointXYZ>& cloud, float vx,
                                                       float vy, float vz) {
  pcl::PointCloud<pcl::PointWithViewpoint> out;
  for (const auto& p : cloud) out.push_back(pcl::PointWithViewpoint(p.x, p.y, p.z, vx, vy, vz));
  return out;
}

RunDir makeRunDir() {
  RunDir dir{makeTempDir()};
  ::mkdir(dir.work().c_str(), 0755);
  ::mkdir(dir.models().c_str(), 0755);
  return dir;
}

// x varies fastest, so point (i, j) sits at index j * nx + i.
pcl::PointCloud<pcl::PointXYZ> gridCloud(int nx, int ny, float spacing) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) cloud.push_back(pcl::PointXYZ(i * spacing, j * spacing, 0.0f));
  return cloud;
}
