#include "robust/matching/descriptor_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <Eigen/Eigenvalues>

#include "core/histogram_distance.h"

namespace viewmatch {

namespace {

constexpr int kBins = DescriptorIndex::kBins;
constexpr int kAxes = DescriptorIndex::kAxes;

float squaredDistance(const float* a, const float* b) { return squaredHistogramDistance(a, b, kBins); }

// A bound on the rounding of a descriptor's coordinates: the float sums and
// the axes' own rounding, each within a few units in the last place of the
// descriptor's L1 norm, with a wide safety factor.
float roundingBound(const float* d) {
  double l1 = 0.0;
  for (int b = 0; b < kBins; ++b) l1 += std::fabs(static_cast<double>(d[b]));
  return static_cast<float>(256.0 * std::numeric_limits<float>::epsilon() * l1);
}

bool allFinite(const float* d, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(d[i])) return false;
  return true;
}

// The k best so far, nearest first; of equal distances the lower column first.
struct Best {
  int k;
  std::vector<int>& columns;
  std::vector<float>& distances;
  bool full() const { return static_cast<int>(columns.size()) == k; }
  bool beats(float d, int c, std::size_t at) const {
    return d < distances[at] || (d == distances[at] && c < columns[at]);
  }
  void offer(float d, int c) {
    if (full() && !beats(d, c, columns.size() - 1)) return;
    if (full()) columns.pop_back(), distances.pop_back();
    std::size_t at = columns.size();
    while (at > 0 && beats(d, c, at - 1)) --at;
    columns.insert(columns.begin() + static_cast<long>(at), c);
    distances.insert(distances.begin() + static_cast<long>(at), d);
  }
};

constexpr int kLeafSize = 16;

// The node over positions [begin, end) of `order` (columns of `projected`),
// split at the median of its widest coordinate until a leaf's worth is left.
int buildNode(std::vector<DescriptorIndex::Node>& nodes, std::vector<int>& order, const Eigen::MatrixXf& projected,
              int begin, int end) {
  const int at = static_cast<int>(nodes.size());
  nodes.emplace_back();
  DescriptorIndex::Node node;
  node.begin = begin, node.end = end;
  node.box_min.fill(std::numeric_limits<float>::infinity());
  node.box_max.fill(-std::numeric_limits<float>::infinity());
  for (int p = begin; p < end; ++p)
    for (int a = 0; a < kAxes; ++a) {
      const float v = projected(a, order[static_cast<std::size_t>(p)]);
      node.box_min[static_cast<std::size_t>(a)] = std::min(node.box_min[static_cast<std::size_t>(a)], v);
      node.box_max[static_cast<std::size_t>(a)] = std::max(node.box_max[static_cast<std::size_t>(a)], v);
    }
  int widest = 0;
  for (int a = 1; a < kAxes; ++a)
    if (node.box_max[static_cast<std::size_t>(a)] - node.box_min[static_cast<std::size_t>(a)] >
        node.box_max[static_cast<std::size_t>(widest)] - node.box_min[static_cast<std::size_t>(widest)])
      widest = a;
  if (end - begin > kLeafSize && node.box_max[static_cast<std::size_t>(widest)] > node.box_min[static_cast<std::size_t>(widest)]) {
    const int middle = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                     [&](int x, int y) { return projected(widest, x) < projected(widest, y); });
    node.low = buildNode(nodes, order, projected, begin, middle);
    node.high = buildNode(nodes, order, projected, middle, end);
  }
  nodes[static_cast<std::size_t>(at)] = node;
  return at;
}

// The squared distance from `q` to the node's box (0 inside it).
float boxBound(const DescriptorIndex::Node& node, const Eigen::Matrix<float, kAxes, 1>& q) {
  float sum = 0.0f;
  for (int a = 0; a < kAxes; ++a) {
    const float below = node.box_min[static_cast<std::size_t>(a)] - q(a), above = q(a) - node.box_max[static_cast<std::size_t>(a)];
    const float d = std::max(0.0f, std::max(below, above));
    sum += d * d;
  }
  return sum;
}

}  // namespace

DescriptorIndex buildDescriptorIndex(const Eigen::MatrixXf& descriptors) {
  DescriptorIndex index;
  const Eigen::Index n = descriptors.cols();
  index.count = static_cast<std::size_t>(n);
  index.column.resize(index.count);
  std::iota(index.column.begin(), index.column.end(), 0);
  index.axes.setZero();
  index.pruned = descriptors.rows() == kBins && n > 0 && allFinite(descriptors.data(), static_cast<int>(descriptors.size()));
  if (index.pruned) {
    const Eigen::MatrixXd d = descriptors.cast<double>();
    const Eigen::VectorXd mean = d.rowwise().mean();
    const Eigen::MatrixXd centred = d.colwise() - mean;
    const Eigen::MatrixXd covariance = centred * centred.transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance);
    for (int a = 0; a < kAxes; ++a)  // eigenvalues come in increasing order
      for (int b = 0; b < kBins; ++b) index.axes(a, b) = static_cast<float>(solver.eigenvectors()(b, kBins - 1 - a));
    const Eigen::MatrixXf projected = index.axes * descriptors;
    index.pruned = allFinite(projected.data(), static_cast<int>(projected.size()));
    if (index.pruned) {
      buildNode(index.nodes, index.column, projected, 0, static_cast<int>(n));
      index.coordinates.resize(kAxes, n);
      for (Eigen::Index s = 0; s < n; ++s) index.coordinates.col(s) = projected.col(index.column[static_cast<std::size_t>(s)]);
      for (Eigen::Index c = 0; c < n; ++c) index.error = std::max(index.error, roundingBound(descriptors.col(c).data()));
    }
  }
  index.sorted.resize(descriptors.rows(), n);
  for (Eigen::Index s = 0; s < n; ++s) index.sorted.col(s) = descriptors.col(index.column[static_cast<std::size_t>(s)]);
  index.norms = index.sorted.colwise().squaredNorm().transpose();
  return index;
}

namespace {

// nearestDescriptors, counting in `visited` the indexed descriptors it bounded or measured.
void searchTree(const DescriptorIndex& index, const float* query, int k, std::vector<int>& columns,
                std::vector<float>& squared_distances, std::size_t& visited) {
  columns.clear();
  squared_distances.clear();
  const std::size_t n = index.count;
  if (k <= 0 || n == 0) return;
  k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(k), n));
  columns.reserve(static_cast<std::size_t>(k) + 1);
  squared_distances.reserve(static_cast<std::size_t>(k) + 1);
  Best best{k, columns, squared_distances};
  const auto measure = [&](std::size_t s) {
    const float d = squaredDistance(index.sorted.col(static_cast<Eigen::Index>(s)).data(), query);
    if (d < std::numeric_limits<float>::infinity()) best.offer(d, index.column[s]);
  };
  Eigen::Matrix<float, kAxes, 1> q;
  if (index.pruned) {
    const Eigen::Map<const Eigen::Matrix<float, kBins, 1>> v(query);
    q = index.axes * v;
  }
  if (!index.pruned || index.nodes.empty() || !q.allFinite() || !allFinite(query, kBins)) {
    visited += n;
    for (std::size_t s = 0; s < n; ++s) measure(s);
    return;
  }
  // A descriptor at squared distance d has a projected squared distance of at
  // most reach(d)^2, even after both sides' rounding and the float sums'
  // own error; so has the box that holds it.
  const float slack = std::sqrt(static_cast<float>(kAxes)) * (roundingBound(query) + index.error);
  float cut_off = std::numeric_limits<float>::infinity();
  // Boxes nearest first (a min-heap on their bound).
  using Entry = std::pair<float, int>;
  std::vector<Entry> heap;
  const auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
  heap.emplace_back(boxBound(index.nodes[0], q), 0);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Entry e = heap.back();
    heap.pop_back();
    if (e.first > cut_off) break;  // this box and every later one lie beyond reach
    const DescriptorIndex::Node& node = index.nodes[static_cast<std::size_t>(e.second)];
    if (node.low >= 0) {
      for (const int child : {node.low, node.high}) {
        const float bound = boxBound(index.nodes[static_cast<std::size_t>(child)], q);
        if (bound > cut_off) continue;
        heap.emplace_back(bound, child);
        std::push_heap(heap.begin(), heap.end(), later);
      }
      continue;
    }
    visited += static_cast<std::size_t>(node.end - node.begin);
    for (int s = node.begin; s < node.end; ++s) {
      const float* c = index.coordinates.col(s).data();
      float bound = 0.0f;
      for (int a = 0; a < kAxes; ++a) {
        const float diff = c[a] - q(a);
        bound += diff * diff;
      }
      if (bound > cut_off) continue;
      measure(static_cast<std::size_t>(s));
      if (best.full()) {
        const float reach = (std::sqrt(squared_distances.back() * 1.0001f) + slack) * 1.0001f;
        cut_off = reach * reach;
      }
    }
  }
}

// The k nearest of the queries `first` to `last - 1` by matrix products:
// every indexed descriptor measured as |q|^2 + |s|^2 - 2 q.s over blocks of
// the index, one product per block, most of them beating none of a query's k
// best so far. These distances are rounded (to a few units in the last place
// of |q|^2 + |s|^2): between descriptors that near they may order the k-th
// and the next otherwise than the exact distance does. The distances given
// are the exact ones of the descriptors chosen.
void measureAll(const DescriptorIndex& index, const Eigen::MatrixXf& queries, Eigen::Index first, Eigen::Index last,
                int k, std::vector<Neighbours>& out) {
  const Eigen::Index n = static_cast<Eigen::Index>(index.count);
  const Eigen::Index m = last - first;
  const Eigen::VectorXf& norms = index.norms;
  const Eigen::MatrixXf block_queries = queries.middleCols(first, m);
  const Eigen::VectorXf query_norms = block_queries.colwise().squaredNorm().transpose();
  std::vector<float> best_d(static_cast<std::size_t>(m * k), std::numeric_limits<float>::infinity());
  std::vector<Eigen::Index> best_s(static_cast<std::size_t>(m * k), -1);
  Eigen::VectorXf worst = Eigen::VectorXf::Constant(m, std::numeric_limits<float>::infinity());
  const Eigen::Index block = 4096;
  Eigen::MatrixXf dots;
  Eigen::VectorXf column(m);
  for (Eigen::Index b0 = 0; b0 < n; b0 += block) {
    const Eigen::Index bn = std::min(block, n - b0);
    dots.noalias() = block_queries.transpose() * index.sorted.middleCols(b0, bn);
    for (Eigen::Index j = 0; j < bn; ++j) {
      column = (query_norms.array() + norms(b0 + j)) - 2.0f * dots.col(j).array();
      for (Eigen::Index i = 0; i < m; ++i) {
        const float d = column(i);
        if (!(d < worst(i))) continue;
        float* kept = &best_d[static_cast<std::size_t>(i * k)];
        Eigen::Index* at = &best_s[static_cast<std::size_t>(i * k)];
        int pos = k - 1;
        while (pos > 0 && d < kept[pos - 1]) kept[pos] = kept[pos - 1], at[pos] = at[pos - 1], --pos;
        kept[pos] = d, at[pos] = b0 + j;
        worst(i) = kept[k - 1];
      }
    }
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    Neighbours& found = out[static_cast<std::size_t>(first + i)];
    const float* query = queries.col(first + i).data();
    found.columns.clear();
    found.squared_distances.clear();
    if (!allFinite(query, kBins)) continue;
    for (int j = 0; j < k; ++j) {
      const Eigen::Index s = best_s[static_cast<std::size_t>(i * k + j)];
      if (s < 0) continue;
      const float d = squaredDistance(index.sorted.col(s).data(), query);
      if (!(d < std::numeric_limits<float>::infinity())) continue;
      found.columns.push_back(index.column[static_cast<std::size_t>(s)]);
      found.squared_distances.push_back(d);
    }
  }
}

}  // namespace

void nearestDescriptors(const DescriptorIndex& index, const float* query, int k, std::vector<int>& columns,
                        std::vector<float>& squared_distances) {
  std::size_t visited = 0;
  searchTree(index, query, k, columns, squared_distances, visited);
}

std::vector<Neighbours> nearestDescriptorsOfAll(const DescriptorIndex& index, const Eigen::MatrixXf& queries, int k) {
  const Eigen::Index m = queries.cols();
  std::vector<Neighbours> out(static_cast<std::size_t>(m));
  if (m == 0 || index.count == 0 || k <= 0) return out;
  k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(k), index.count));
  // A few queries by the tree, counting what they visited; as soon as they
  // have visited more than a tenth of the index each, the tree is given up.
  const Eigen::Index most_probes = std::min<Eigen::Index>(m, 8);
  const std::size_t budget = static_cast<std::size_t>(most_probes) * (index.count / 10);
  std::size_t visited = 0;
  Eigen::Index probes = 0;
  while (probes < most_probes && visited <= budget) {
    searchTree(index, queries.col(probes).data(), k, out[static_cast<std::size_t>(probes)].columns,
               out[static_cast<std::size_t>(probes)].squared_distances, visited);
    ++probes;
  }
  const bool prunes = index.pruned && visited <= budget;
  if (prunes) {
    for (Eigen::Index q = probes; q < m; ++q)
      searchTree(index, queries.col(q).data(), k, out[static_cast<std::size_t>(q)].columns,
                 out[static_cast<std::size_t>(q)].squared_distances, visited);
  } else if (probes < m) {
    measureAll(index, queries, probes, m, k, out);
  }
  return out;
}

}  // namespace viewmatch
