// Multi-instance RANSAC of the robust mode over a view's descriptor matches.
#include "robust/hypotheses/ransac.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

namespace viewmatch {

namespace {

// The partners of one match, ascending.
struct Row {
  const int* first = nullptr;
  const int* last = nullptr;
  const int* begin() const { return first; }
  const int* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  int operator[](std::size_t k) const { return first[k]; }
};

// Which matches agree with which, each match's partners in one run of `ids`.
struct Adjacency {
  std::vector<std::size_t> offsets;  // match i's partners are ids[offsets[i]] .. ids[offsets[i + 1]]
  std::vector<int> ids;
  Row row(int i) const {
    const int* base = ids.data();
    return Row{base + offsets[static_cast<std::size_t>(i)], base + offsets[static_cast<std::size_t>(i) + 1]};
  }
};

// Pairwise agreement: a rigid motion keeps distances and the angles between
// normals, so two matches of one instance have equal model and scene
// distances (up to the voxel) and equal cosines between their two normals (up
// to the normals' noise). Pairs of wrong matches on one object often keep the
// distance by chance (a seventh of all pairs of a view's matches pass it on a
// depth-camera frame); the normals turn two in five of those away, so that a
// RANSAC sample drawn among a match's partners is right more often, fewer
// samples are counted, and fewer chance poses on look-alike surfaces are
// proposed at all.
//
// The pairs of one match with all later ones are judged a row at a time on
// packed arrays, without branches or square roots, so that the vector units
// take several at once: |dm - ds| <= tol is tested as
// dm^2 + ds^2 - tol^2 <= 2 dm ds, both sides squared where the left is positive.
Adjacency pairAgreement(const PreparedScene& scene, const PreparedView& view, const std::vector<Match>& matches,
                        const AutoRadii& radii) {
  const int n = static_cast<int>(matches.size());
  Eigen::ArrayXf sx(n), sy(n), sz(n), mx(n), my(n), mz(n), nsx(n), nsy(n), nsz(n), nmx(n), nmy(n), nmz(n);
  for (int i = 0; i < n; ++i) {
    const auto& m = (*view.cloud)[matches[i].model];
    const auto& s = (*scene.cloud)[matches[i].scene];
    mx(i) = m.x, my(i) = m.y, mz(i) = m.z, nmx(i) = m.normal_x, nmy(i) = m.normal_y, nmz(i) = m.normal_z;
    sx(i) = s.x, sy(i) = s.y, sz(i) = s.z, nsx(i) = s.normal_x, nsy(i) = s.normal_y, nsz(i) = s.normal_z;
  }
  const float tol2 = static_cast<float>(radii.pair_tolerance * radii.pair_tolerance);
  const float max_d = static_cast<float>(view.diameter + radii.pair_tolerance);
  const float far2 = max_d * max_d;
  const float near2 = static_cast<float>(radii.leaf * radii.leaf);
  const float cosine_tol = static_cast<float>(radii.pair_normal_tolerance);
  // Each pair once, from its first match: the later partners of every row,
  // one after the other, and how many partners every match has in all.
  std::vector<int> later;
  std::vector<std::size_t> later_end(static_cast<std::size_t>(n), 0);
  std::vector<std::size_t> degree(static_cast<std::size_t>(n), 0);
  Eigen::ArrayXf ds2(n), dm2(n), excess(n), cosines(n);
  std::vector<unsigned char> ok(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Eigen::Index rest = n - i - 1;
    if (rest > 0) {
      ds2.head(rest) = (sx(i) - sx.tail(rest)).square() + (sy(i) - sy.tail(rest)).square() + (sz(i) - sz.tail(rest)).square();
      dm2.head(rest) = (mx(i) - mx.tail(rest)).square() + (my(i) - my.tail(rest)).square() + (mz(i) - mz.tail(rest)).square();
      excess.head(rest) = ds2.head(rest) + dm2.head(rest) - tol2;
      cosines.head(rest) = (nmx(i) * nmx.tail(rest) + nmy(i) * nmy.tail(rest) + nmz(i) * nmz.tail(rest)) -
                           (nsx(i) * nsx.tail(rest) + nsy(i) * nsy.tail(rest) + nsz(i) * nsz.tail(rest));
      for (Eigen::Index k = 0; k < rest; ++k) {
        const float e = excess(k);
        ok[static_cast<std::size_t>(k)] = static_cast<unsigned char>(
            (ds2(k) <= far2) & (dm2(k) >= near2) & ((e <= 0.0f) | (e * e <= 4.0f * ds2(k) * dm2(k))) &
            (std::abs(cosines(k)) <= cosine_tol));
      }
      for (Eigen::Index k = 0; k < rest; ++k) {
        if (!ok[static_cast<std::size_t>(k)]) continue;
        const int j = i + 1 + static_cast<int>(k);
        later.push_back(j);
        ++degree[static_cast<std::size_t>(i)];
        ++degree[static_cast<std::size_t>(j)];
      }
    }
    later_end[static_cast<std::size_t>(i)] = later.size();
  }
  // Every match's partners ascending: the earlier ones (filled in as their
  // rows come, in row order), then its own later ones.
  Adjacency out;
  out.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i) out.offsets[static_cast<std::size_t>(i) + 1] = out.offsets[static_cast<std::size_t>(i)] + degree[static_cast<std::size_t>(i)];
  out.ids.resize(later.size() * 2);
  std::vector<std::size_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  std::size_t from = 0;
  for (int i = 0; i < n; ++i) {
    for (; from < later_end[static_cast<std::size_t>(i)]; ++from) {
      const int j = later[from];
      out.ids[fill[static_cast<std::size_t>(i)]++] = j;
      out.ids[fill[static_cast<std::size_t>(j)]++] = i;
    }
  }
  return out;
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

// Samples enough to draw, with 99.9 % confidence, three matches of a pose as
// well supported as the best so far (`support` matches, among `candidates`;
// its first match agreeing with `partners`): after that, a better pose is as
// unlikely as missing this one, and the round stops. The chance of such a
// sample is that of a first match on the pose, then of two partners on it
// (Fischler and Bolles, 1981, with the partners in place of all matches).
int drawsToConfirm(int support, std::size_t candidates, std::size_t partners) {
  const double first = static_cast<double>(support) / static_cast<double>(std::max<std::size_t>(candidates, 1));
  const double rest = static_cast<double>(std::max<std::size_t>(partners, 1));
  const double p = std::min(1.0, first * ((support - 1) / rest) * ((support - 2) / rest));
  if (!(p > 0)) return std::numeric_limits<int>::max();
  if (p >= 1) return 1;
  const double draws = std::ceil(std::log(1.0 - 0.999) / std::log1p(-p));
  return draws >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(draws);
}

}  // namespace

std::vector<Hypothesis> generateHypotheses(const PreparedScene& scene, const PreparedView& view,
                                           const std::vector<Match>& all_matches, const AutoRadii& radii, unsigned seed) {
  std::vector<Hypothesis> out;
  const std::vector<Match> matches = distinctPlaces(scene, all_matches, radii.pair_tolerance);
  const int n = static_cast<int>(matches.size());
  if (n < 3) return out;
  std::vector<Eigen::Vector3f> pm(static_cast<std::size_t>(n)), ps(static_cast<std::size_t>(n));
  int model_points = 0;
  for (int i = 0; i < n; ++i) {
    pm[i] = (*view.cloud)[matches[i].model].getVector3fMap();
    ps[i] = (*scene.cloud)[matches[i].scene].getVector3fMap();
    model_points = std::max(model_points, matches[i].model + 1);
  }
  const Adjacency agree = pairAgreement(scene, view, matches, radii);
  const auto agrees = [&agree](int a, int b) {
    const Row row = agree.row(a);
    return std::binary_search(row.begin(), row.end(), b);
  };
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
  const auto supportAbove = [&](const Eigen::Matrix4f& T, const Row& among, int extra, int beat) {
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
      if (active[i] && agree.row(i).size() >= 2) candidates.push_back(i);
    if (candidates.empty()) break;
    int best = 0;
    Eigen::Matrix4f best_T = Eigen::Matrix4f::Identity();
    int draws = radii.ransac_iterations;
    for (int it = 0; it < draws; ++it) {
      const int c1 = candidates[rng() % candidates.size()];
      const Row a1 = agree.row(c1);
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
      if (s > best) {
        best = s, best_T = T;
        if (best >= radii.min_match_inliers) draws = std::min(draws, drawsToConfirm(best, candidates.size(), a1.size()));
      }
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

Hypothesis supportAt(const PreparedScene& scene, const PreparedView& view, const std::vector<Match>& distinct,
                     const Eigen::Matrix4f& T_scene_model, const AutoRadii& radii) {
  Hypothesis out{T_scene_model, 0, {}};
  const Eigen::Matrix3f R = T_scene_model.topLeftCorner<3, 3>();
  const Eigen::Vector3f t = T_scene_model.topRightCorner<3, 1>();
  const float inlier2 = static_cast<float>(radii.inlier_distance * radii.inlier_distance);
  std::vector<char> counted(view.cloud->size(), 0);
  for (const Match& m : distinct) {
    const Eigen::Vector3f p = R * (*view.cloud)[m.model].getVector3fMap() + t;
    if ((p - (*scene.cloud)[m.scene].getVector3fMap()).squaredNorm() > inlier2) continue;
    out.correspondences.push_back(pcl::Correspondence(m.model, m.scene, m.distance));
    char& seen = counted[static_cast<std::size_t>(m.model)];
    if (!seen) ++out.inliers;
    seen = 1;
  }
  return out;
}

}  // namespace viewmatch
