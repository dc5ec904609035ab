#include "robust/hypotheses/point_pair_voting.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "core/finite.h"
#include "robust/scene/point_grid.h"

namespace viewmatch {

namespace {

constexpr float kPi = 3.14159265358979f;

// A position and a direction that can be used: finite, and a normal that is
// not zero (it is made unit).
bool usablePoint(const pcl::PointNormal& p, Eigen::Vector3f& position, Eigen::Vector3f& normal) {
  position = p.getVector3fMap();
  normal = p.getNormalVector3fMap();
  if (!finite3(position) || !finite3(normal)) return false;
  const float n = normal.norm();
  if (!(n > 1e-6f)) return false;
  normal /= n;
  return true;
}

// The rotation of a point's local frame: its normal onto +x. Any such rotation
// serves, as long as a pair's angle about the normal is measured in the same
// frame the pose is composed with.
Eigen::Matrix3f toLocal(const Eigen::Vector3f& normal) {
  return Eigen::Quaternionf::FromTwoVectors(normal, Eigen::Vector3f::UnitX()).toRotationMatrix();
}

// The quantised feature of a pair (reference p1, n1; partner at p1 + d, n2):
// each dimension's bin and where in it the value lies (0 to 1).
struct Quantised {
  int bin[4];
  float frac[4];
};

struct Quantiser {
  float inv_distance_step = 0;
  float inv_angle_step = 0;
  int distance_bins = 0;
  int angle_bins = 0;
  // Cosines bounding the bin of a right angle and the first bin: a pair
  // whose normals are both across its line (in the bin of 90 degrees) and
  // parallel (in the first bin) lies in one plane.
  float right_lo = 0, right_hi = 0, parallel = 0;

  Quantiser(const PairVotingParams& p, int distance_bins_, int angle_bins_)
      : inv_distance_step(static_cast<float>(1.0 / p.distance_step)),
        inv_angle_step(static_cast<float>(p.angle_steps / (2.0 * M_PI))),
        distance_bins(distance_bins_),
        angle_bins(angle_bins_) {
    const double step = 2.0 * M_PI / p.angle_steps;
    const int right = static_cast<int>(std::floor(0.5 * M_PI / step));
    right_lo = static_cast<float>(std::cos((right + 1) * step));
    right_hi = static_cast<float>(std::cos(right * step));
    parallel = static_cast<float>(std::cos(step));
  }

  // False for a pair that is not voted with: coincident points, longer than
  // the table, or in one plane. The plane test is on the cosines, before any
  // arc cosine is taken: most pairs of a scene are on planes.
  bool quantise(const Eigen::Vector3f& n1, const Eigen::Vector3f& d, float length, const Eigen::Vector3f& n2,
                Quantised& q) const {
    if (!(length > 0)) return false;
    const float dv = length * inv_distance_step;
    const float df = std::floor(dv);
    if (!(df < static_cast<float>(distance_bins))) return false;
    const Eigen::Vector3f u = d / length;
    const float c[3] = {std::max(-1.0f, std::min(1.0f, n1.dot(u))), std::max(-1.0f, std::min(1.0f, n2.dot(u))),
                        std::max(-1.0f, std::min(1.0f, n1.dot(n2)))};
    if (c[2] > parallel && c[0] > right_lo && c[0] <= right_hi && c[1] > right_lo && c[1] <= right_hi) return false;
    q.bin[0] = static_cast<int>(df);
    q.frac[0] = dv - df;
    for (int k = 0; k < 3; ++k) {
      const float v = std::acos(c[k]) * inv_angle_step;
      const float f = std::floor(v);
      int b = static_cast<int>(f);
      q.frac[k + 1] = v - f;
      if (b >= angle_bins) b = angle_bins - 1, q.frac[k + 1] = 1.0f;  // an angle of exactly pi
      q.bin[k + 1] = b;
    }
    return true;
  }

  int key(const int b[4]) const { return ((b[0] * angle_bins + b[1]) * angle_bins + b[2]) * angle_bins + b[3]; }
};

// The angle of `v` (in a local frame) about +x, from +y towards +z, as a
// fraction of the turn in 16 bits: differences of two wrap round by
// themselves, and a bin is an integer product.
inline std::uint16_t turnAboutX(const Eigen::Matrix3f& R, const Eigen::Vector3f& v) {
  const float a = std::atan2(R.row(2).dot(v), R.row(1).dot(v));  // [-pi, pi]
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<int>((a + kPi) * (65536.0f / (2.0f * kPi)))) &
                                    0xFFFFu);
}

int angleBinsOf(const PairVotingParams& p) { return (p.angle_steps + 1) / 2; }

int distanceBinsOf(const PairVotingParams& p) {
  // One more than the longest pair needs, for the neighbouring bin a scene
  // pair near the bound may look up.
  return static_cast<int>(std::floor(p.max_pair_distance / p.distance_step)) + 2;
}

// The table's keys are a dense array (and so are a reference's flags): more
// than 2^23 keys (with 30 angle steps, some 2,500 distance steps) are refused
// rather than allocated.
bool validQuantisation(const PairVotingParams& p) {
  if (!(p.distance_step > 0) || !(p.max_pair_distance > 0) || !(p.sampling_step > 0) ||
      !std::isfinite(p.max_pair_distance) || !std::isfinite(p.sampling_step) || p.angle_steps < 4 ||
      p.angle_steps > 64 || !(p.max_pair_distance / p.distance_step < 1e6))
    return false;
  const double a = angleBinsOf(p);
  return static_cast<double>(distanceBinsOf(p)) * a * a * a <= static_cast<double>(1 << 23);
}

bool sameQuantisation(const PairVotingParams& a, const PairVotingParams& b) {
  return a.sampling_step == b.sampling_step && a.sampling_normal_deg == b.sampling_normal_deg &&
         a.distance_step == b.distance_step && a.angle_steps == b.angle_steps &&
         a.max_pair_distance == b.max_pair_distance;
}

// A reference point's best pose.
}  // namespace

PairVotingParams pairVotingParams(const AutoRadii& radii) {
  PairVotingParams p;
  // Drost's sampling, a twentieth of the object, but never finer than the
  // leaf the scene is reduced to.
  const double step = std::max(0.05 * radii.diameter, radii.leaf);
  p.sampling_step = step;
  p.distance_step = step;
  p.max_pair_distance = radii.diameter;
  p.cluster_translation = 0.1 * radii.diameter;
  return p;
}

pcl::PointCloud<pcl::PointNormal> sampleByNormals(const pcl::PointCloud<pcl::PointNormal>& cloud, double step,
                                                  double normal_deg) {
  pcl::PointCloud<pcl::PointNormal> out;
  if (!(step > 0) || !std::isfinite(step)) return out;
  struct Celled {
    long c[3];
    int index;
    bool operator<(const Celled& o) const {
      for (int a = 0; a < 3; ++a)
        if (c[a] != o.c[a]) return c[a] < o.c[a];
      return index < o.index;
    }
  };
  std::vector<Celled> celled;
  celled.reserve(cloud.size());
  std::vector<Eigen::Vector3f> position(cloud.size()), normal(cloud.size());
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    if (!usablePoint(cloud[i], position[i], normal[i])) continue;
    Celled k;
    bool fits = true;
    for (int a = 0; a < 3; ++a) {
      const double c = std::floor(position[i][a] / step);
      fits = fits && std::fabs(c) < 1e15;
      k.c[a] = fits ? static_cast<long>(c) : 0;
    }
    if (!fits) continue;
    k.index = static_cast<int>(i);
    celled.push_back(k);
  }
  std::sort(celled.begin(), celled.end());
  const float min_dot = static_cast<float>(std::cos(normal_deg * M_PI / 180.0));
  struct Cluster {
    Eigen::Vector3f sum_p, sum_n, mean_n;
    int count;
  };
  std::vector<Cluster> clusters;
  for (std::size_t begin = 0; begin < celled.size();) {
    std::size_t end = begin;
    while (end < celled.size() && std::equal(celled[end].c, celled[end].c + 3, celled[begin].c)) ++end;
    clusters.clear();
    for (std::size_t k = begin; k < end; ++k) {
      const int i = celled[k].index;
      Cluster* into = nullptr;
      for (Cluster& c : clusters)
        if (c.mean_n.dot(normal[i]) >= min_dot) {
          into = &c;
          break;
        }
      if (!into) {
        clusters.push_back({Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), normal[i], 0});
        into = &clusters.back();
      }
      into->sum_p += position[i];
      into->sum_n += normal[i];
      into->count += 1;
      into->mean_n = into->sum_n.normalized();
    }
    for (const Cluster& c : clusters) {
      pcl::PointNormal q;
      q.getVector3fMap() = c.sum_p / static_cast<float>(c.count);
      q.getNormalVector3fMap() = c.mean_n;
      q.curvature = 0;
      out.push_back(q);
    }
    begin = end;
  }
  return out;
}

PairVotingModel buildPairVotingModel(const pcl::PointCloud<pcl::PointNormal>& model_surface,
                                     const PairVotingParams& params) {
  PairVotingModel model;
  model.params = params;
  if (!validQuantisation(params)) return model;
  model.points = sampleByNormals(model_surface, params.sampling_step, params.sampling_normal_deg);
  const int n = static_cast<int>(model.points.size());
  model.distance_bins = distanceBinsOf(params);
  model.angle_bins = angleBinsOf(params);
  const Quantiser quantiser(params, model.distance_bins, model.angle_bins);
  const std::size_t keys =
      static_cast<std::size_t>(model.distance_bins) * model.angle_bins * model.angle_bins * model.angle_bins;
  model.first.assign(keys + 1, 0);
  if (n == 0) return model;
  std::vector<Eigen::Vector3f> p(n), nrm(n);
  std::vector<Eigen::Matrix3f> R(n);
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (int i = 0; i < n; ++i) {
    p[i] = model.points[i].getVector3fMap();
    nrm[i] = model.points[i].getNormalVector3fMap();
    R[i] = toLocal(nrm[i]);
    sum += p[i];
  }
  model.centre = sum / static_cast<float>(n);
  const float max_d = static_cast<float>(params.max_pair_distance);
  // Two passes over the pairs, counting then filling, rather than holding
  // every pair's key at once.
  std::vector<std::uint32_t> count(keys, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        if (i == j) continue;
        const Eigen::Vector3f d = p[j] - p[i];
        const float length = d.norm();
        if (!(length < max_d)) continue;
        Quantised q;
        if (!quantiser.quantise(nrm[i], d, length, nrm[j], q)) continue;
        const int k = quantiser.key(q.bin);
        if (pass == 0)
          ++count[k];
        else
          model.entries[model.first[k] + count[k]++] = {i, turnAboutX(R[i], d)};
      }
    if (pass == 0) {
      for (std::size_t k = 0; k < keys; ++k) model.first[k + 1] = model.first[k] + count[k];
      model.entries.resize(model.first[keys]);
      std::fill(count.begin(), count.end(), 0);
    }
  }
  return model;
}

PairVotingScene preparePairVotingScene(const pcl::PointCloud<pcl::PointNormal>& scene, const PairVotingParams& params) {
  PairVotingScene out;
  if (!validQuantisation(params)) return out;
  out.sampled = sampleByNormals(scene, params.sampling_step, params.sampling_normal_deg);
  const int n = static_cast<int>(out.sampled.size());
  if (n < 2) return out;
  out.grid = PointGrid(out.sampled, params.max_pair_distance);
  const int base_stride = std::max(1, params.reference_stride);
  out.stride = params.max_references > 0
                   ? std::max(base_stride, (n + params.max_references - 1) / params.max_references)
                   : base_stride;
  // Votes as the base stride's references would have cast them.
  out.vote_scale = static_cast<double>(out.stride) / base_stride;
  out.references = (n + out.stride - 1) / out.stride;
  return out;
}

std::vector<ReferencePose> voteFromReferences(const PairVotingModel& model, const PairVotingScene& voting_scene,
                                              const PairVotingParams& params, int first, int last) {
  if (!sameQuantisation(model.params, params))
    throw std::invalid_argument("voteFromReferences: the model was built with another quantisation");
  std::vector<ReferencePose> poses;
  const int n_model = static_cast<int>(model.points.size());
  first = std::max(first, 0), last = std::min(last, voting_scene.references);
  if (first >= last || model.entries.empty() || n_model < 2 || !validQuantisation(params)) return poses;
  const pcl::PointCloud<pcl::PointNormal>& sampled = voting_scene.sampled;
  const PointGrid& grid = voting_scene.grid;
  const Quantiser quantiser(params, model.distance_bins, model.angle_bins);
  const int steps = params.angle_steps;
  const float inv_step = static_cast<float>(steps / (2.0 * M_PI));
  const float margin = static_cast<float>(params.spread_margin);
  const int limit[4] = {quantiser.distance_bins, quantiser.angle_bins, quantiser.angle_bins, quantiser.angle_bins};

  // Per quantised scene feature, the rotations (bins of the partner's angle
  // about the reference's normal) it has voted with from this reference:
  // similar pairs (a flat patch has many) vote once (Hinterstoisser).
  std::vector<std::uint64_t> voted(model.first.size() - 1, 0);
  std::vector<int> voted_keys;
  // The accumulator: model reference point x rotation about the normal.
  std::vector<std::int32_t> accumulator(static_cast<std::size_t>(n_model) * steps, 0);
  std::vector<GridNeighbour> neighbours;

  for (int reference = first; reference < last; ++reference) {
    const int r = reference * voting_scene.stride;
    const Eigen::Vector3f pr = sampled[r].getVector3fMap();
    const Eigen::Vector3f nr = sampled[r].getNormalVector3fMap();
    const Eigen::Matrix3f Rr = toLocal(nr);
    std::fill(accumulator.begin(), accumulator.end(), 0);
    for (const int k : voted_keys) voted[k] = 0;
    voted_keys.clear();
    int best = 0, best_cell = -1;
    grid.within(pr, neighbours);
    for (const GridNeighbour& nb : neighbours) {
      if (nb.index == r) continue;
      const Eigen::Vector3f d = sampled[nb.index].getVector3fMap() - pr;
      Quantised q;
      if (!quantiser.quantise(nr, d, std::sqrt(nb.d2), sampled[nb.index].getNormalVector3fMap(), q)) continue;
      const std::uint32_t turn = turnAboutX(Rr, d);
      const int key = quantiser.key(q.bin);
      const std::uint64_t bit = std::uint64_t{1} << ((turn * static_cast<std::uint32_t>(steps)) >> 16);
      if (voted[key] & bit) continue;
      if (voted[key] == 0) voted_keys.push_back(key);
      voted[key] |= bit;
      // The bins to look up: per dimension the feature's own, and its
      // neighbour where the value lies within the margin of the edge between.
      int options[4][2], counts[4];
      for (int k = 0; k < 4; ++k) {
        options[k][0] = q.bin[k];
        counts[k] = 1;
        if (q.frac[k] < margin && q.bin[k] > 0)
          options[k][counts[k]++] = q.bin[k] - 1;
        else if (q.frac[k] > 1.0f - margin && q.bin[k] + 1 < limit[k])
          options[k][counts[k]++] = q.bin[k] + 1;
      }
      int b[4];
      for (int i0 = 0; i0 < counts[0]; ++i0)
        for (int i1 = 0; i1 < counts[1]; ++i1)
          for (int i2 = 0; i2 < counts[2]; ++i2)
            for (int i3 = 0; i3 < counts[3]; ++i3) {
              b[0] = options[0][i0], b[1] = options[1][i1], b[2] = options[2][i2], b[3] = options[3][i3];
              const int look = quantiser.key(b);
              const PairVotingEntry* e = model.entries.data() + model.first[look];
              const PairVotingEntry* end = model.entries.data() + model.first[look + 1];
              for (; e != end; ++e) {
                // The rotation about x taking the model partner's angle to the scene partner's.
                const std::uint32_t alpha = (turn - e->turn) & 0xFFFFu;
                const int cell = e->reference * steps + static_cast<int>((alpha * static_cast<std::uint32_t>(steps)) >> 16);
                const int v = ++accumulator[cell];
                if (v > best) best = v, best_cell = cell;
              }
            }
    }
    if (best_cell < 0) continue;
    const int i = best_cell / steps, a = best_cell % steps;
    // The rotation within the peak's bin from its two neighbours' votes (a
    // parabola through the three): a bin is a whole step of the turn.
    const float left = static_cast<float>(accumulator[i * steps + (a + steps - 1) % steps]);
    const float right = static_cast<float>(accumulator[i * steps + (a + 1) % steps]);
    const float mid = static_cast<float>(best);
    const float curvature = left - 2.0f * mid + right;
    const float offset = curvature < 0 ? std::max(-0.5f, std::min(0.5f, 0.5f * (left - right) / curvature)) : 0.0f;
    const float alpha = (static_cast<float>(a) + 0.5f + offset) / inv_step;
    const Eigen::Vector3f pm = model.points[i].getVector3fMap();
    const Eigen::Matrix3f Rm = toLocal(model.points[i].getNormalVector3fMap());
    // x_scene = Rr^T Rx(alpha) Rm (x_model - pm) + pr.
    const Eigen::Matrix3f R = Rr.transpose() * Eigen::AngleAxisf(alpha, Eigen::Vector3f::UnitX()).toRotationMatrix() * Rm;
    ReferencePose pose;
    pose.centre = R * (model.centre - pm) + pr;
    pose.q = Eigen::Quaternionf(R);
    pose.votes = best;
    poses.push_back(pose);
  }
  return poses;
}

std::vector<VotedPose> clusterReferencePoses(const PairVotingModel& model, const PairVotingScene& voting_scene,
                                             const PairVotingParams& params, const std::vector<ReferencePose>& poses) {
  std::vector<VotedPose> out;
  if (params.max_poses <= 0) return out;
  const double vote_scale = voting_scene.vote_scale;
  // Clusters, most votes first: a pose joins the first cluster whose best
  // pose is within the rotation and places the model's centre within the
  // distance (the centre, not the frame's origin, which may lie far off).
  std::vector<int> order(poses.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return poses[x].votes > poses[y].votes; });
  struct Cluster {
    int head;  // its best pose
    Eigen::Vector4f sum_q;
    Eigen::Vector3f sum_centre;
    int votes;
    int size;
  };
  std::vector<Cluster> clusters;
  const float max_distance2 = static_cast<float>(params.cluster_translation * params.cluster_translation);
  const float min_abs_dot = static_cast<float>(std::cos(0.5 * params.cluster_rotation_deg * M_PI / 180.0));
  for (const int k : order) {
    const ReferencePose& pose = poses[k];
    Cluster* into = nullptr;
    for (Cluster& c : clusters) {
      const ReferencePose& head = poses[c.head];
      if ((head.centre - pose.centre).squaredNorm() > max_distance2) continue;
      if (std::fabs(head.q.coeffs().dot(pose.q.coeffs())) < min_abs_dot) continue;
      into = &c;
      break;
    }
    if (!into) {
      clusters.push_back({k, Eigen::Vector4f::Zero(), Eigen::Vector3f::Zero(), 0, 0});
      into = &clusters.back();
    }
    // Quaternions on the head's side of the sphere, weighted by votes: their
    // normalised sum is the mean rotation (they lie close together).
    const float sign = poses[into->head].q.coeffs().dot(pose.q.coeffs()) < 0 ? -1.0f : 1.0f;
    const float w = static_cast<float>(pose.votes);
    into->sum_q += sign * w * pose.q.coeffs();
    into->sum_centre += w * pose.centre;
    into->votes += pose.votes;
    into->size += 1;
  }
  std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& x, const Cluster& y) { return x.votes > y.votes; });
  for (const Cluster& c : clusters) {
    if (static_cast<int>(out.size()) >= params.max_poses) break;
    Eigen::Quaternionf q;
    q.coeffs() = c.sum_q.normalized();
    const Eigen::Matrix3f R = q.toRotationMatrix();
    const Eigen::Vector3f centre = c.sum_centre / static_cast<float>(c.votes);
    VotedPose v;
    v.T_scene_model.topLeftCorner<3, 3>() = R;
    v.T_scene_model.topRightCorner<3, 1>() = centre - R * model.centre;
    v.votes = static_cast<int>(std::lround(c.votes * vote_scale));
    v.cluster_size = c.size;
    out.push_back(v);
  }
  return out;
}

std::vector<VotedPose> votePoses(const PairVotingModel& model, const pcl::PointCloud<pcl::PointNormal>& scene,
                                 const PairVotingParams& params) {
  if (!sameQuantisation(model.params, params))
    throw std::invalid_argument("votePoses: the model was built with another quantisation");
  if (!validQuantisation(params) || model.entries.empty() || model.points.size() < 2 || params.max_poses <= 0) return {};
  const PairVotingScene voting_scene = preparePairVotingScene(scene, params);
  return clusterReferencePoses(model, voting_scene, params,
                               voteFromReferences(model, voting_scene, params, 0, voting_scene.references));
}

}  // namespace viewmatch
