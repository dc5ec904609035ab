// floor SCENE.pcd [--repeat N]
//
// How close the scene's resolution and normals come to the least work they
// need: one kd-tree over the finite points and one exact k-nearest-neighbour
// query per point (k = 2 for the resolution, k = 5 for the normals). That floor
// is timed with three exact searches, on every core as our stages run:
//   - pcl::search::KdTree, as the stages have called it (FLANN underneath, which
//     opens an OpenMP region of its own for every single query);
//   - FLANN's KDTreeSingleIndex with the same leaf size, asked directly;
//   - nanoflann.
// The fastest of them is the floor. Then our own stages run on the same cloud,
// and each is printed beside its floor. Every figure is the best wall time of N
// runs (default 3), since the machine is shared.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <flann/flann.hpp>
#include <nanoflann.hpp>
#include <omp.h>
#include <pcl/search/kdtree.h>

#include <viewmatch/classic/stages.h>

#include "core/neighbours.h"
#include "io/pcd_loading.h"

namespace {

using viewmatch::Cloud;

double bestOf(int repeat, const std::function<void()>& work) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
    best = std::min(best, ms.count());
  }
  return best;
}

// The finite points packed as x y z floats, as every tree below indexes them.
struct Packed {
  std::vector<float> xyz;
  std::vector<int> index;  // position in the cloud of each packed point
};
Packed pack(const Cloud& cloud) {
  Packed p;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const pcl::PointXYZ& q = cloud[i];
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) continue;
    p.xyz.insert(p.xyz.end(), {q.x, q.y, q.z});
    p.index.push_back(static_cast<int>(i));
  }
  return p;
}

// Each timed search leaves the sum of its k-th distances here, printed at the
// end so that no query can be optimised away and the searches can be compared.
double g_checksum[3][2] = {};

double sumOf(const std::vector<float>& v) {
  double s = 0;
  for (const float x : v) s += x;
  return s;
}

double pclSearch(const Cloud::ConstPtr& cloud, int k) {
  pcl::search::KdTree<pcl::PointXYZ> tree(true);
  tree.setInputCloud(cloud);
  const int n = static_cast<int>(cloud->size());
  std::vector<float> last(static_cast<std::size_t>(n), 0.0f);
#pragma omp parallel
  {
    pcl::Indices indices(static_cast<std::size_t>(k));
    std::vector<float> sqr(static_cast<std::size_t>(k));
#pragma omp for schedule(static)
    for (int i = 0; i < n; ++i) {
      const pcl::PointXYZ& q = (*cloud)[static_cast<std::size_t>(i)];
      if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) continue;
      if (tree.nearestKSearch(q, k, indices, sqr) == k) last[static_cast<std::size_t>(i)] = sqr.back();
    }
  }
  return sumOf(last);
}

double flannSearch(const Cloud& cloud, int k) {
  Packed p = pack(cloud);
  const std::size_t n = p.index.size();
  flann::KDTreeSingleIndex<flann::L2_Simple<float>> index(flann::Matrix<float>(p.xyz.data(), n, 3),
                                                         flann::KDTreeSingleIndexParams(15));
  index.buildIndex();
  const flann::SearchParams params(-1, 0.0f);
  std::vector<float> last(n, 0.0f);
#pragma omp parallel
  {
    flann::KNNSimpleResultSet<float> result(static_cast<std::size_t>(k));
    std::vector<std::size_t> idx(static_cast<std::size_t>(k));
    std::vector<float> sqr(static_cast<std::size_t>(k));
#pragma omp for schedule(static)
    for (long i = 0; i < static_cast<long>(n); ++i) {
      result.clear();
      index.findNeighbors(result, &p.xyz[3 * static_cast<std::size_t>(i)], params);
      if (result.size() == static_cast<std::size_t>(k)) {
        result.copy(idx.data(), sqr.data(), static_cast<std::size_t>(k));
        last[static_cast<std::size_t>(i)] = sqr.back();
      }
    }
  }
  return sumOf(last);
}

struct PackedAdaptor {
  const std::vector<float>& xyz;
  std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
  float kdtree_get_pt(std::size_t i, std::size_t dim) const { return xyz[3 * i + dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

double nanoflannSearch(const Cloud& cloud, int k) {
  Packed p = pack(cloud);
  const std::size_t n = p.index.size();
  PackedAdaptor adaptor{p.xyz};
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PackedAdaptor>,
                                                   PackedAdaptor, 3, std::uint32_t>;
  Tree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));  // builds the index
  std::vector<float> last(n, 0.0f);
#pragma omp parallel
  {
    std::vector<std::uint32_t> idx(static_cast<std::size_t>(k));
    std::vector<float> sqr(static_cast<std::size_t>(k));
#pragma omp for schedule(static)
    for (long i = 0; i < static_cast<long>(n); ++i) {
      if (tree.knnSearch(&p.xyz[3 * static_cast<std::size_t>(i)], static_cast<std::size_t>(k), idx.data(),
                         sqr.data()) == static_cast<std::size_t>(k))
        last[static_cast<std::size_t>(i)] = sqr.back();
    }
  }
  return sumOf(last);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor SCENE.pcd [--repeat N]\n");
    return 2;
  }
  int repeat = 3;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));

  Cloud::Ptr cloud(new Cloud);
  if (!loadPcdFile(argv[1], *cloud)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const Eigen::Vector3f viewpoint = cloud->sensor_origin_.head<3>();
  std::printf("%s: %zu points (%zu finite), %d threads, best of %d\n", argv[1], cloud->size(),
              pack(*cloud).index.size(), omp_get_max_threads(), repeat);

  const int ks[2] = {2, 5};
  const char* names[3] = {"pcl::search::KdTree (FLANN)", "FLANN index, asked directly", "nanoflann"};
  double ms[3][2];
  for (int j = 0; j < 2; ++j) {
    const int k = ks[j];
    ms[0][j] = bestOf(repeat, [&] { g_checksum[0][j] = pclSearch(cloud, k); });
    ms[1][j] = bestOf(repeat, [&] { g_checksum[1][j] = flannSearch(*cloud, k); });
    ms[2][j] = bestOf(repeat, [&] { g_checksum[2][j] = nanoflannSearch(*cloud, k); });
  }
  std::printf("\n%-40s %12s %12s\n", "tree build + k-NN of every point, ms", "k = 2", "k = 5");
  for (int s = 0; s < 3; ++s) std::printf("%-40s %12.1f %12.1f\n", names[s], ms[s][0], ms[s][1]);
  double floor2 = ms[0][0], floor5 = ms[0][1];
  for (int s = 1; s < 3; ++s) {
    floor2 = std::min(floor2, ms[s][0]);
    floor5 = std::min(floor5, ms[s][1]);
  }

  double resolution = 0.0;
  std::size_t normal_count = 0;
  const double t_res = bestOf(repeat, [&] { resolution = viewmatch::computeCloudResolution(cloud); });
  const double t_nor =
      bestOf(repeat, [&] { normal_count = viewmatch::estimateNormals(cloud, viewpoint, 5)->size(); });

  // As the scene's memo runs them: one search for both, the normals from its neighbours.
  double shared_resolution = 0.0;
  const double t_shared = bestOf(repeat, [&] {
    const viewmatch::NearestNeighbours nn = viewmatch::findNearestNeighbours(*cloud, 5);
    shared_resolution = nn.resolution;
    normal_count = viewmatch::normalsFromNeighbours(*cloud, nn, viewpoint)->size();
  });

  std::printf("\n%-40s %12s %12s %8s\n", "stage", "ms", "floor ms", "ratio");
  std::printf("%-40s %12.1f %12.1f %7.2fx\n", "computeCloudResolution", t_res, floor2, t_res / floor2);
  std::printf("%-40s %12.1f %12.1f %7.2fx\n", "estimateNormals, k = 5", t_nor, floor5, t_nor / floor5);
  // Both need no more than one tree and one k = 5 pass: the five nearest hold the two nearest.
  std::printf("%-40s %12.1f %12.1f %7.2fx\n", "resolution + normals, one after the other", t_res + t_nor,
              floor5, (t_res + t_nor) / floor5);
  std::printf("%-40s %12.1f %12.1f %7.2fx\n", "resolution + normals, one search", t_shared, floor5,
              t_shared / floor5);
  if (shared_resolution != resolution) std::printf("the shared search's resolution differs: %.9g\n", shared_resolution);
  std::printf("\n(resolution %.9g, %zu normals; k-th distance sums, k = 2 / 5:", resolution, normal_count);
  for (int s = 0; s < 3; ++s) std::printf(" %.6g/%.6g", g_checksum[s][0], g_checksum[s][1]);
  std::printf(")\n");
  return 0;
}
