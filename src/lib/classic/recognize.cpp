// The order of the stages for one model view, and what of the scene's work is
// kept from view to view.

#include <viewmatch/classic/recognize.h>
#include <viewmatch/classic/stages.h>

#include "core/neighbours.h"
#include "core/stopwatch.h"

namespace viewmatch {

// Each of the scene's results with the parameters it was computed with. A
// result is reused only while those keep their values (compared exactly: under
// -r the radii change from view to view, and a changed radius means new work).
struct SceneMemo::State {
  bool reuse = true;

  bool has_resolution = false;
  double resolution = 0.0;

  // The scene's k nearest neighbours, from the resolution's search until the
  // normals are taken from them; empty otherwise. The k nearest hold the two
  // nearest the resolution needs, so one search serves both.
  NearestNeighbours neighbours;

  NormalCloud::Ptr normals;  // depend on k (and the scene's own sensor origin)
  int normals_k = 0;

  Keypoints keypoints;  // depend on the normals, the method and, for uniform sampling, scene_ss
  bool has_keypoints = false;
  KeypointMethod keypoints_method = KeypointMethod::UniformSampling;
  float keypoints_radius = 0.0f;

  Descriptors::Ptr descriptors;  // depend on the keypoints and the radius
  float descriptors_radius = 0.0f;

  Frames::Ptr frames;  // depend on the keypoints, the normals and rf_rad
  float frames_radius = 0.0f;

  // With normals_k, the neighbours the normals will need are found on the way.
  double sceneResolution(const Cloud::ConstPtr& scene, int normals_k = 0) {
    if (!reuse || !has_resolution) {
      if (normals_k >= 2 && normalsFromNeighboursMatchPcl(*scene, normals_k)) {
        neighbours = findNearestNeighbours(*scene, normals_k);
        resolution = neighbours.resolution;
      } else {
        resolution = computeCloudResolution(scene);
      }
      has_resolution = true;
    }
    return resolution;
  }

  const NormalCloud::Ptr& sceneNormals(const Cloud::ConstPtr& scene, int k) {
    if (!reuse || !normals || normals_k != k) {
      const Eigen::Vector3f origin = scene->sensor_origin_.head<3>();
      if (neighbours.k == k && neighbours.counts.size() == scene->size())
        normals = normalsFromNeighbours(*scene, neighbours, origin);
      else
        normals = estimateNormals(scene, origin, k);
      normals_k = k;
      has_keypoints = false;
      descriptors.reset();
      frames.reset();
    }
    neighbours = NearestNeighbours();  // no longer needed: give the memory back
    return normals;
  }

  const Keypoints& sceneKeypoints(const Cloud::ConstPtr& scene, KeypointMethod method, float radius) {
    // ISS and Harris 3D take their radii from the resolution, not from scene_ss.
    const float key = method == KeypointMethod::UniformSampling ? radius : 0.0f;
    if (!reuse || !has_keypoints || keypoints_method != method || keypoints_radius != key) {
      keypoints = selectKeypoints(scene, *normals, method, radius, sceneResolution(scene));
      has_keypoints = true;
      keypoints_method = method;
      keypoints_radius = key;
      descriptors.reset();
      frames.reset();
    }
    return keypoints;
  }

  const Descriptors::Ptr& sceneDescriptors(float radius) {
    if (!reuse || !descriptors || descriptors_radius != radius) {
      descriptors = describeKeypoints(keypoints, radius);
      descriptors_radius = radius;
    }
    return descriptors;
  }

  const Frames::Ptr& sceneFrames(const Cloud::ConstPtr& scene, float radius) {
    if (!reuse || !frames || frames_radius != radius) {
      frames = estimateFrames(keypoints.points, normals, scene, radius);
      frames_radius = radius;
    }
    return frames;
  }
};

SceneMemo::SceneMemo(Cloud::ConstPtr scene, bool reuse) : scene_(std::move(scene)), state_(new State) {
  state_->reuse = reuse;
}
SceneMemo::~SceneMemo() = default;
NormalCloud::ConstPtr SceneMemo::normals() const { return state_->normals; }

Params radiiForView(const Params& starting, double model_resolution) {
  Params params = starting;
  const float resolution = static_cast<float>(model_resolution);
  if (resolution != 0.0f) {
    params.keypoints.model_ss *= resolution;
    params.keypoints.scene_ss *= resolution;
    params.grouping.rf_rad *= resolution;
    params.descriptors.radius *= resolution;
    params.grouping.cg_size *= resolution;
  }
  return params;
}

ViewResult recognizeView(SceneMemo& memo, const ModelView& view, const Params& starting) {
  SceneMemo::State& scene_work = *memo.state_;
  const Cloud::ConstPtr& scene = memo.scene();
  const Cloud::ConstPtr& model = view.points;
  ViewResult result;
  result.model_points = model->size();
  result.scene_points = scene->size();

  // 1. Resolutions; under -r the radii follow the model view's. Each cloud's
  // search also finds the neighbours its normals take (k is never scaled).
  const int k = starting.normals.k;
  const bool model_neighbours = k >= 2 && normalsFromNeighboursMatchPcl(*model, k);
  NearestNeighbours model_nn;
  {
    ScopedCpuTimer timer(result.times.resolution);
    result.scene_resolution = scene_work.sceneResolution(scene, k);
    if (model_neighbours) {
      model_nn = findNearestNeighbours(*model, k);
      result.model_resolution = model_nn.resolution;
    } else {
      result.model_resolution = computeCloudResolution(model);
    }
  }
  const Params params =
      starting.scale_by_model_resolution ? radiiForView(starting, result.model_resolution) : starting;
  result.params = params;

  // 2. Normals: the scene's toward its own sensor, the model's toward its viewpoint.
  NormalCloud::Ptr model_normals;
  {
    ScopedCpuTimer timer(result.times.normals);
    scene_work.sceneNormals(scene, params.normals.k);
    model_normals = model_neighbours ? normalsFromNeighbours(*model, model_nn, view.viewpoint)
                                     : estimateNormals(model, view.viewpoint, params.normals.k);
  }

  // 3. Keypoints with their normals.
  const KeypointMethod method = params.keypoints.method;
  Keypoints model_keypoints;
  {
    ScopedCpuTimer timer(result.times.model_keypoints);
    model_keypoints = selectKeypoints(model, *model_normals, method, params.keypoints.model_ss, result.model_resolution);
  }
  {
    ScopedCpuTimer timer(result.times.scene_keypoints);
    scene_work.sceneKeypoints(scene, method, params.keypoints.scene_ss);
  }
  const Keypoints scene_keypoints = scene_work.keypoints;
  result.model_keypoints = model_keypoints.points;
  result.scene_keypoints = scene_keypoints.points;
  result.model_keypoints_note = model_keypoints.note;
  result.scene_keypoints_note = scene_keypoints.note;

  // 4. FPFH descriptors, each scene descriptor matched to its nearest model one.
  Descriptors::Ptr model_descriptors;
  {
    ScopedCpuTimer timer(result.times.model_descriptors);
    model_descriptors = describeKeypoints(model_keypoints, params.descriptors.radius);
  }
  Descriptors::Ptr scene_descriptors;
  {
    ScopedCpuTimer timer(result.times.scene_descriptors);
    scene_descriptors = scene_work.sceneDescriptors(params.descriptors.radius);
  }
  pcl::Correspondences correspondences;
  {
    ScopedCpuTimer timer(result.times.matching);
    correspondences = matchDescriptors(*model_descriptors, *scene_descriptors);
  }
  result.correspondence_count = correspondences.size();

  // 5. Group the matches into instances, each with its pose.
  Instances instances;
  if (params.grouping.method == GroupingMethod::Hough) {
    const Frames::Ptr model_frames =
        estimateFrames(model_keypoints.points, model_normals, model, params.grouping.rf_rad);
    const Frames::Ptr scene_frames = scene_work.sceneFrames(scene, params.grouping.rf_rad);
    instances = groupByHough(model_keypoints.points, model_frames, scene_keypoints.points, scene_frames,
                             correspondences, params.grouping);
  } else {
    ScopedCpuTimer timer(result.times.grouping);
    instances = groupByConsistency(model_keypoints.points, scene_keypoints.points, correspondences, params.grouping);
  }
  result.instances = dropUnsupportedInstances(instances, *model_keypoints.points, *scene_keypoints.points,
                                              params.grouping.cg_size);
  return result;
}

std::vector<ViewResult> recognize(const Cloud::ConstPtr& scene, const std::vector<ModelView>& views,
                                  const Params& params) {
  SceneMemo memo(scene);
  std::vector<ViewResult> results;
  for (const ModelView& view : views) results.push_back(recognizeView(memo, view, params));
  return results;
}

}  // namespace viewmatch
