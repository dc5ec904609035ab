// Descriptor matching and multi-instance RANSAC of the robust mode.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "robust/robust_stages.h"

namespace viewmatch {

std::vector<Match> matchDescriptors(const PreparedScene& scene, const PreparedView& view, const AutoRadii& radii) {
  const Eigen::Index m = static_cast<Eigen::Index>(view.descriptors->size());
  const Eigen::Index n = scene.descriptor_matrix.cols();
  const int k = static_cast<int>(std::min<Eigen::Index>(std::max(radii.matches_per_keypoint, 1), n));
  std::vector<Match> out;
  if (m == 0 || n == 0) return out;
  Eigen::MatrixXf model(33, m);
  for (Eigen::Index i = 0; i < m; ++i)
    model.col(i) = Eigen::Map<const Eigen::Matrix<float, 33, 1>>((*view.descriptors)[static_cast<std::size_t>(i)].histogram);
  const Eigen::VectorXf model_norms = model.colwise().squaredNorm().transpose();
  // Exact nearest neighbours by ||a||^2 + ||b||^2 - 2 a.b over blocks of scene
  // descriptors: one matrix product per block beats a kd-tree in 33 dimensions.
  std::vector<float> best_d(static_cast<std::size_t>(m * k), std::numeric_limits<float>::infinity());
  std::vector<int> best_i(static_cast<std::size_t>(m * k), -1);
  // Each model descriptor's k-th best distance so far, side by side: most
  // scene descriptors beat none of them, and that is found for a whole column
  // of the block at once.
  Eigen::VectorXf worst = Eigen::VectorXf::Constant(m, std::numeric_limits<float>::infinity());
  Eigen::VectorXf column(m);
  const Eigen::Index block = 4096;
  Eigen::MatrixXf dots;
  for (Eigen::Index b0 = 0; b0 < n; b0 += block) {
    const Eigen::Index bn = std::min(block, n - b0);
    dots.noalias() = model.transpose() * scene.descriptor_matrix.middleCols(b0, bn);
    // Scene descriptors in order, so each model descriptor sees them in the
    // same order as one at a time would (ties keep the earlier one).
    for (Eigen::Index j = 0; j < bn; ++j) {
      const float scene_norm = scene.descriptor_norms(b0 + j);
      column = (model_norms.array() + scene_norm) - 2.0f * dots.col(j).array();
      for (Eigen::Index i = 0; i < m; ++i) {
        const float dist = column(i);
        if (!(dist < worst(i))) continue;
        float* d = &best_d[static_cast<std::size_t>(i * k)];
        int* id = &best_i[static_cast<std::size_t>(i * k)];
        int pos = k - 1;
        while (pos > 0 && dist < d[pos - 1]) {
          d[pos] = d[pos - 1], id[pos] = id[pos - 1];
          --pos;
        }
        d[pos] = dist, id[pos] = static_cast<int>(b0 + j);
        worst(i) = d[k - 1];
      }
    }
  }
  out.reserve(static_cast<std::size_t>(m * k));
  for (Eigen::Index i = 0; i < m; ++i)
    for (int j = 0; j < k; ++j) {
      const int s = best_i[static_cast<std::size_t>(i * k + j)];
      if (s < 0) continue;
      out.push_back(Match{view.keypoints[static_cast<std::size_t>(i)], scene.keypoints[static_cast<std::size_t>(s)],
                          std::max(0.0f, best_d[static_cast<std::size_t>(i * k + j)])});
    }
  return out;
}

namespace {

// Square roots in place, correctly rounded as std::sqrt's, four at a time
// where SSE is there. (Eigen's packet square root is an estimate refined by a
// Newton step, off in the last bit now and then: a pair at the edge of a test
// would go the other way.)
void exactSquareRoots(float* v, Eigen::Index n) {
  Eigen::Index i = 0;
#ifdef __SSE2__
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(v + i, _mm_sqrt_ps(_mm_loadu_ps(v + i)));
#endif
  for (; i < n; ++i) v[i] = std::sqrt(v[i]);
}

// Umeyama (PAMI 1991), without scale, of the columns of `a` onto those of `b`;
// in double, the sums of a few thousand squared coordinates lose digits in
// single precision.
template <typename Points>
Eigen::Matrix4f umeyamaFit(const Points& a, const Points& b) {
  const Eigen::Matrix4d T = Eigen::umeyama(a, b, false);
  return T.cast<float>();
}

Eigen::Matrix4f rigidFit(const std::vector<Eigen::Vector3f>& from, const std::vector<Eigen::Vector3f>& to) {
  Eigen::Matrix3Xd a(3, static_cast<Eigen::Index>(from.size())), b(3, static_cast<Eigen::Index>(to.size()));
  for (std::size_t i = 0; i < from.size(); ++i) {
    a.col(static_cast<Eigen::Index>(i)) = from[i].cast<double>();
    b.col(static_cast<Eigen::Index>(i)) = to[i].cast<double>();
  }
  return umeyamaFit(a, b);
}

// The same fit for a sample of three matches, without allocating: it runs for
// every RANSAC sample.
Eigen::Matrix4f rigidFit3(const Eigen::Vector3f& a0, const Eigen::Vector3f& a1, const Eigen::Vector3f& a2,
                          const Eigen::Vector3f& b0, const Eigen::Vector3f& b1, const Eigen::Vector3f& b2) {
  Eigen::Matrix3d a, b;
  a << a0.cast<double>(), a1.cast<double>(), a2.cast<double>();
  b << b0.cast<double>(), b1.cast<double>(), b2.cast<double>();
  return umeyamaFit(a, b);
}

}  // namespace

std::vector<Hypothesis> generateHypotheses(const PreparedScene& scene, const PreparedView& view,
                                           const std::vector<Match>& matches, const AutoRadii& radii, unsigned seed) {
  std::vector<Hypothesis> out;
  const int n = static_cast<int>(matches.size());
  if (n < 3) return out;
  std::vector<Eigen::Vector3f> pm(static_cast<std::size_t>(n)), ps(static_cast<std::size_t>(n));
  int model_points = 0;
  for (int i = 0; i < n; ++i) {
    pm[i] = (*view.cloud)[matches[i].model].getVector3fMap();
    ps[i] = (*scene.cloud)[matches[i].scene].getVector3fMap();
    model_points = std::max(model_points, matches[i].model + 1);
  }
  // Pairwise agreement: a rigid motion keeps distances, so two matches of one
  // instance have equal model and scene distances (up to the voxel). The
  // pairs of one match with all later ones are judged a row at a time on
  // packed arrays, without branches, so that the vector units take several
  // at once: most of the run went into this test. Each list comes out ascending
  // (agree[j] gets every i < j in turn, then its own later partners), as the
  // membership test below needs.
  const float tol = static_cast<float>(radii.pair_tolerance);
  const float max_d = static_cast<float>(view.diameter + radii.pair_tolerance);
  const float min_sep = static_cast<float>(radii.leaf);
  std::vector<std::vector<int>> agree(static_cast<std::size_t>(n));
  // (The squared test with a margin is the one pairs were always judged
  // with first; kept so that rounding at the edge decides as it did.)
  const float far2 = max_d * max_d * 1.0001f;
  Eigen::ArrayXf sx(n), sy(n), sz(n), mx(n), my(n), mz(n);
  for (int i = 0; i < n; ++i) {
    sx(i) = ps[i].x(), sy(i) = ps[i].y(), sz(i) = ps[i].z();
    mx(i) = pm[i].x(), my(i) = pm[i].y(), mz(i) = pm[i].z();
  }
  Eigen::ArrayXf ds2(n), ds(n), dm(n);
  std::vector<unsigned char> ok(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Eigen::Index rest = n - i - 1;
    if (rest == 0) break;
    // Summed as Eigen's squaredNorm sums a 3-vector, x + (y + z), with
    // correctly rounded roots: each pair is judged to the bit as one
    // Vector3f::norm() at a time would.
    ds2.head(rest) = (sx(i) - sx.tail(rest)).square() + ((sy(i) - sy.tail(rest)).square() + (sz(i) - sz.tail(rest)).square());
    dm.head(rest) = (mx(i) - mx.tail(rest)).square() + ((my(i) - my.tail(rest)).square() + (mz(i) - mz.tail(rest)).square());
    ds.head(rest) = ds2.head(rest);
    exactSquareRoots(ds.data(), rest);
    exactSquareRoots(dm.data(), rest);
    for (Eigen::Index k = 0; k < rest; ++k)
      ok[static_cast<std::size_t>(k)] =
          static_cast<unsigned char>((ds2(k) <= far2) & (ds(k) <= max_d) & (dm(k) >= min_sep) & (std::abs(dm(k) - ds(k)) <= tol));
    for (Eigen::Index k = 0; k < rest; ++k) {
      if (!ok[static_cast<std::size_t>(k)]) continue;
      const int j = i + 1 + static_cast<int>(k);
      agree[i].push_back(j);
      agree[j].push_back(i);
    }
  }
  const auto agrees = [&agree](int a, int b) { return std::binary_search(agree[a].begin(), agree[a].end(), b); };

  std::mt19937 rng(seed);
  std::vector<char> active(static_cast<std::size_t>(n), 1);
  std::vector<int> stamp(static_cast<std::size_t>(model_points), -1);
  int stamp_id = 0;
  const float inlier2 = static_cast<float>(radii.inlier_distance * radii.inlier_distance);
  const float spread = static_cast<float>(radii.min_sample_spread);
  // Distinct model points among the active matches that `T` carries onto their scene points.
  const auto support = [&](const Eigen::Matrix4f& T, const std::vector<int>& among, int extra, std::vector<int>* members) {
    ++stamp_id;
    int count = 0;
    const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3f t = T.topRightCorner<3, 1>();
    for (std::size_t k = 0; k <= among.size(); ++k) {
      const int c = k < among.size() ? among[k] : extra;
      if (c < 0) continue;
      if (!active[c] || (R * pm[c] + t - ps[c]).squaredNorm() > inlier2) continue;
      if (members) members->push_back(c);
      if (stamp[matches[c].model] == stamp_id) continue;
      stamp[matches[c].model] = stamp_id;
      ++count;
    }
    return count;
  };
  // The same count for the samples, given up (returning at most `beat`) as
  // soon as the matches left could not lift it above `beat`.
  const auto supportAbove = [&](const Eigen::Matrix4f& T, const std::vector<int>& among, int extra, int beat) {
    ++stamp_id;
    int count = 0;
    const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3f t = T.topRightCorner<3, 1>();
    const int total = static_cast<int>(among.size()) + 1;
    for (int k = 0; k < total; ++k) {
      if (count + (total - k) <= beat) return count;
      const int c = k < total - 1 ? among[static_cast<std::size_t>(k)] : extra;
      if (!active[c] || (R * pm[c] + t - ps[c]).squaredNorm() > inlier2) continue;
      if (stamp[matches[c].model] == stamp_id) continue;
      stamp[matches[c].model] = stamp_id;
      ++count;
    }
    return count;
  };
  std::vector<int> candidates;
  std::vector<int> all(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) all[i] = i;

  for (int round = 0; round < radii.max_hypotheses; ++round) {
    candidates.clear();
    for (int i = 0; i < n; ++i)
      if (active[i] && agree[i].size() >= 2) candidates.push_back(i);
    if (candidates.empty()) break;
    int best = 0;
    Eigen::Matrix4f best_T = Eigen::Matrix4f::Identity();
    for (int it = 0; it < radii.ransac_iterations; ++it) {
      const int c1 = candidates[rng() % candidates.size()];
      const auto& a1 = agree[c1];
      const int c2 = a1[rng() % a1.size()];
      if (!active[c2] || (pm[c2] - pm[c1]).norm() < spread) continue;
      int c3 = -1;
      for (int tries = 0; tries < 8 && c3 < 0; ++tries) {
        const int c = a1[rng() % a1.size()];
        if (c == c2 || !active[c] || !agrees(c2, c)) continue;
        if ((pm[c] - pm[c1]).norm() < spread || (pm[c] - pm[c2]).norm() < spread) continue;
        // Nearly collinear triples fix no rotation about their line.
        if ((pm[c2] - pm[c1]).cross(pm[c] - pm[c1]).norm() < 0.5f * spread * spread) continue;
        c3 = c;
      }
      if (c3 < 0) continue;
      // Every match of this instance agrees with c1, so only those are
      // counted; a sample whose matches could not all together beat the best
      // pose is not fitted at all.
      if (static_cast<int>(a1.size()) + 1 <= best) continue;
      const Eigen::Matrix4f T = rigidFit3(pm[c1], pm[c2], pm[c3], ps[c1], ps[c2], ps[c3]);
      const int s = supportAbove(T, a1, c1, best);
      if (s > best) best = s, best_T = T;
    }
    if (best < radii.min_match_inliers) break;
    // Refit on all the active matches the pose explains, then count again.
    std::vector<int> members;
    support(best_T, all, -1, &members);
    std::vector<Eigen::Vector3f> from, to;
    for (const int c : members) from.push_back(pm[c]), to.push_back(ps[c]);
    Eigen::Matrix4f T = from.size() >= 3 ? rigidFit(from, to) : best_T;
    members.clear();
    int s = support(T, all, -1, &members);
    if (s < best) T = best_T, members.clear(), s = support(T, all, -1, &members);
    Hypothesis found{T, s, {}};
    for (const int c : members) {
      found.correspondences.push_back(pcl::Correspondence(matches[c].model, matches[c].scene, matches[c].distance));
      active[c] = 0;
    }
    out.push_back(found);
  }
  return out;
}

}  // namespace viewmatch
