// The voting space of PCL's Hough grouper. The grouper itself is a header
// template (compiled in grouping.cpp), but its voting space is compiled into
// libpcl_recognition, which links PCL's I/O library and through it VTK. The
// library defines the space here so that it links neither: a program that
// recognises in-process then needs no VTK, no window system, no C compiler for
// VTK's MPI. The behaviour is the one the class's documentation gives; where
// it is silent (which bins a vote is traced to, which neighbours can outvote a
// maximum) it is the one under which the original pipeline reports the same
// instances, correspondences and poses as with PCL's own space.
#include <algorithm>
#include <cmath>

#include <pcl/recognition/cg/hough_3d.h>

namespace pcl {
namespace recognition {

HoughSpace3D::HoughSpace3D(const Eigen::Vector3d& min_coord, const Eigen::Vector3d& bin_size,
                           const Eigen::Vector3d& max_coord)
    : min_coord_(min_coord), bin_size_(bin_size) {
  // Enough bins that a vote on the maximum still lands inside.
  for (int axis = 0; axis < 3; ++axis)
    bin_count_[axis] = static_cast<int>(std::floor((max_coord[axis] - min_coord[axis]) / bin_size[axis])) + 1;
  partial_bin_products_[0] = 1;
  for (int axis = 0; axis < 3; ++axis) partial_bin_products_[axis + 1] = partial_bin_products_[axis] * bin_count_[axis];
  total_bins_count_ = partial_bin_products_[3];
  hough_space_.assign(static_cast<std::size_t>(total_bins_count_), 0.0);
}

void HoughSpace3D::reset() {
  hough_space_.assign(static_cast<std::size_t>(total_bins_count_), 0.0);
  voter_ids_.clear();
}

int HoughSpace3D::vote(const Eigen::Vector3d& single_vote_coord, double weight, int voter_id) {
  int index = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double cell = std::floor((single_vote_coord[axis] - min_coord_[axis]) / bin_size_[axis]);
    if (!(cell >= 0.0 && cell < bin_count_[axis])) return -1;
    index += partial_bin_products_[axis] * static_cast<int>(cell);
  }
  hough_space_[static_cast<std::size_t>(index)] += weight;
  voter_ids_[index].push_back(voter_id);
  return index;
}

// The vote counts for the bin it falls in and, trilinearly, for the bins next
// to it on the side of the bin's centre it lies; it is traced to every one of
// them that is inside the space, so that a maximum next to it still has it.
int HoughSpace3D::voteInt(const Eigen::Vector3d& single_vote_coord, double weight, int voter_id) {
  int cell[3], toward[3];
  double share[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double position = (single_vote_coord[axis] - min_coord_[axis]) / bin_size_[axis];
    const double floor = std::floor(position);
    if (!(floor >= 0.0 && floor < bin_count_[axis])) return -1;
    cell[axis] = static_cast<int>(floor);
    const double off_centre = position - (floor + 0.5);
    toward[axis] = off_centre < 0.0 ? -1 : 1;
    share[axis] = std::abs(off_centre);
  }
  for (int corner = 0; corner < 8; ++corner) {
    int index = 0;
    double part = weight;
    bool inside = true;
    for (int axis = 0; axis < 3; ++axis) {
      const bool neighbour = (corner >> axis) & 1;
      const int c = cell[axis] + (neighbour ? toward[axis] : 0);
      inside = inside && c >= 0 && c < bin_count_[axis];
      index += partial_bin_products_[axis] * c;
      part *= neighbour ? share[axis] : 1.0 - share[axis];
    }
    if (!inside) continue;
    hough_space_[static_cast<std::size_t>(index)] += part;
    voter_ids_[index].push_back(voter_id);
  }
  return cell[0] + partial_bin_products_[1] * cell[1] + partial_bin_products_[2] * cell[2];
}

// The bins holding at least the threshold that none of the six bins sharing a
// face with them outvotes, in the order of their index, each with the voters
// traced to it. A threshold in [-1, 0) is that fraction of the largest bin.
double HoughSpace3D::findMaxima(double min_threshold, std::vector<double>& maxima_values,
                                std::vector<std::vector<int>>& maxima_voter_ids) {
  maxima_values.clear();
  maxima_voter_ids.clear();
  if (min_threshold < 0.0) {
    double largest = 0.0;
    for (double v : hough_space_) largest = std::max(largest, v);
    min_threshold = min_threshold >= -1.0 ? -min_threshold * largest : largest;
  }
  for (int index = 0; index < total_bins_count_; ++index) {
    const double value = hough_space_[static_cast<std::size_t>(index)];
    if (value < min_threshold) continue;
    const int cell[3] = {index % bin_count_[0], (index / partial_bin_products_[1]) % bin_count_[1],
                         index / partial_bin_products_[2]};
    bool outvoted = false;
    for (int axis = 0; axis < 3 && !outvoted; ++axis)
      for (int step : {-1, 1}) {
        const int c = cell[axis] + step;
        if (c < 0 || c >= bin_count_[axis]) continue;
        if (hough_space_[static_cast<std::size_t>(index + step * partial_bin_products_[axis])] > value) outvoted = true;
      }
    if (outvoted) continue;
    maxima_values.push_back(value);
    const auto voters = voter_ids_.find(index);
    maxima_voter_ids.push_back(voters == voter_ids_.end() ? std::vector<int>() : voters->second);
  }
  return min_threshold;
}

}  // namespace recognition
}  // namespace pcl
