#pragma once
// Pose hypotheses by voting with point pair features (Drost et al., "Model
// globally, match locally", CVPR 2010), with the later refinements for
// depth-camera data: pairs only within the object's diameter, votes spread
// to the neighbouring bin where a feature lies near a bin's edge, one vote per
// quantised feature and rotation from a reference (Hinterstoisser et al.,
// ECCV 2016), and sampling that keeps points of clearly different normals
// (Vidal et al., Sensors 2018). It needs no descriptors; its poses are
// hypotheses to verify (verification/verification.h), as generateHypotheses' are.
//
// Measured (Release, thread time on the shared 2-core build machine, where
// repeated runs vary by a third): a 640 x 480 frame of a table scene reduced to 25,200
// points at a 4.1 mm leaf, and a model surface of 1,240 points (12.2 cm
// across; 591 after sampling, 332,000 pairs). Building the model takes
// 0.04 s, votePoses 0.26 to 0.34 s. Every fifth sampled scene point is a
// reference (Drost's share): every second took 2.5 times as long.
// tests/point_pair_voting_test.cpp logs these figures.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "robust/auto_radii.h"
#include "robust/scene/point_grid.h"

namespace viewmatch {

struct PairVotingParams {
  // Model and scene are thinned to one point per cell of this size and per
  // direction of normal within it (sampling_normal_deg apart), as the pair
  // table grows with the square of the model's points.
  double sampling_step = 0;
  double sampling_normal_deg = 30;
  double distance_step = 0;     // quantisation of a pair's distance
  int angle_steps = 30;         // quantisation of the full turn, for the feature's angles and the rotation about the normal; 4 to 64
  double max_pair_distance = 0;  // no pair is longer: no two points of the object are farther apart
  // A feature within this share of a bin from its edge also looks up the
  // neighbouring bin in that dimension (up to 16 bins, not all 81).
  double spread_margin = 0.2;
  int reference_stride = 5;     // every k-th sampled scene point (in the sampling's cell order) is a reference
  // At most about this many references: a large scene (a wall before the
  // camera, a room) takes every k-th point with a larger k, and the votes
  // are scaled back to what reference_stride would give. 0: no cap.
  int max_references = 2500;
  int max_poses = 16;           // clusters returned, most votes first
  double cluster_rotation_deg = 15;  // a pose joins a cluster within this rotation of its best pose...
  double cluster_translation = 0;    // ... with the model's centre placed within this distance of it
};

// The defaults from the object's radii: steps of max(diameter / 20, leaf)
// (Drost's sampling), pairs up to the diameter, clusters within 15 degrees
// (the 12 degree bin of the turn and some noise of the normals) and 0.1
// diameter.
PairVotingParams pairVotingParams(const AutoRadii& radii);

// A model pair in the table: its first (reference) point and the angle of the
// second about the first's normal, in the first's local frame.
struct PairVotingEntry {
  std::int32_t reference;
  std::uint16_t turn;  // the angle in 65536ths of a full turn, from -pi
};

// Built once per object. The table holds every pair of sampled points but
// those lying in one plane: a plane in the scene (a table, a wall) matches
// them all and tells nothing of the object's pose.
struct PairVotingModel {
  PairVotingParams params;                    // the quantisation it was built with
  pcl::PointCloud<pcl::PointNormal> points;   // the sampled surface (object frame), unit normals
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();  // mean of `points`: where poses are compared
  int distance_bins = 0;                      // the table's keys: distance x angle x angle x angle bins
  int angle_bins = 0;
  std::vector<std::uint32_t> first;           // entries of key k: [first[k], first[k + 1])
  std::vector<PairVotingEntry> entries;
};

// `model_surface`: the object's whole surface in the object's frame, outward
// normals (ObjectSurface::cloud). Points without a finite position and a
// non-zero finite normal are left out.
PairVotingModel buildPairVotingModel(const pcl::PointCloud<pcl::PointNormal>& model_surface,
                                     const PairVotingParams& params);

struct VotedPose {
  Eigen::Matrix4f T_scene_model = Eigen::Matrix4f::Identity();  // the cluster's vote-weighted mean pose
  int votes = 0;         // summed over the cluster's poses
  int cluster_size = 0;  // reference points whose best pose joined the cluster
};

// Poses of the model in `scene` (reduced, normals towards the sensor: like the
// model's, they point out of the surface), clusters of the reference points'
// best poses, most votes first, at most params.max_poses. Deterministic and
// single-threaded. Throws std::invalid_argument when params' quantisation
// (sampling, distance and angle steps, pair distance) is not the model's.
std::vector<VotedPose> votePoses(const PairVotingModel& model, const pcl::PointCloud<pcl::PointNormal>& scene,
                                 const PairVotingParams& params);

// votePoses in parts, for sharing its work between threads: the scene
// sampled once; the references' best poses, each reference on its own, so
// that the references can be split in ranges and their poses joined in
// order; and the clusters of the joined poses. The same result as votePoses.
struct PairVotingScene {
  pcl::PointCloud<pcl::PointNormal> sampled;  // the scene thinned as the model is
  PointGrid grid;                             // over `sampled`, for pairs up to the pair distance
  int stride = 1;                             // every stride-th sampled point is a reference
  int references = 0;                         // how many
  double vote_scale = 1;                      // votes back to what params.reference_stride would give
};
struct ReferencePose {
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();  // the model's centre placed by the pose
  Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
  int votes = 0;
};
PairVotingScene preparePairVotingScene(const pcl::PointCloud<pcl::PointNormal>& scene, const PairVotingParams& params);
// The best pose of each of the references first to last - 1 that has one, in order.
std::vector<ReferencePose> voteFromReferences(const PairVotingModel& model, const PairVotingScene& voting_scene,
                                              const PairVotingParams& params, int first, int last);
std::vector<VotedPose> clusterReferencePoses(const PairVotingModel& model, const PairVotingScene& voting_scene,
                                             const PairVotingParams& params, const std::vector<ReferencePose>& poses);

// The thinning of model and scene: per cell of `step` (in cell order), the
// points whose normals lie within `normal_deg` of a cluster's mean normal are
// averaged into one point; a point with a clearly different normal (an edge,
// a thin wall's other side) starts a cluster of its own. Points without a
// finite position and a non-zero finite normal are left out.
pcl::PointCloud<pcl::PointNormal> sampleByNormals(const pcl::PointCloud<pcl::PointNormal>& cloud, double step,
                                                  double normal_deg);

}  // namespace viewmatch
