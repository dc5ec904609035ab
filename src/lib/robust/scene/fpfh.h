#pragma once
// FPFH descriptors (Rusu et al., "Fast Point Feature Histograms (FPFH) for 3D
// registration", ICRA 2009) as PCL's FPFHEstimation defines them: the same
// pair features, the same 3 x 11 bins, the same weighting (the neighbours'
// simplified histograms over their squared distance, the point's own left
// out) and the same normalisation to 100 per feature. What differs is only how
// they are computed: the neighbours come from a grid and are found once, each
// pair's features are computed once for both of its points, and no arc cosine
// is taken. The sums may differ from PCL's in the last bit (neighbours are
// visited in another order).

#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace viewmatch {

// The descriptor of each point of `keypoints` (indices into `cloud`, whose
// points and normals are finite), with every point of `cloud` within `radius`
// as its neighbourhood; `threads` share the work.
std::vector<pcl::FPFHSignature33> fpfhAt(const pcl::PointCloud<pcl::PointNormal>& cloud, const std::vector<int>& keypoints,
                                          double radius, int threads);

}  // namespace viewmatch
