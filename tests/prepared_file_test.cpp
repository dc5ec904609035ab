// Prepared objects through their file: what is saved comes back field for
// field and recognises exactly as the prepared object does; a damaged,
// foreign or newer file is refused with its reason.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robust/objects/prepared_file.h"
#include "robust/recognition.h"
#include "testkit/synthetic.h"
#include "testkit/tool_runner.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using NormalCloud = pcl::PointCloud<pcl::PointNormal>;

constexpr float kHalf = 0.04f;
constexpr float kSpacing = 0.002f;

// The patch and two cuts of it seen from aside, in one frame: the object's
// surface is shared, so its cloud is saved too.
std::vector<viewmatch::ModelViewInput> patchViews() {
  const Cloud model = bumpySurface(kHalf, kSpacing);
  std::vector<viewmatch::ModelViewInput> out{{Cloud::Ptr(new Cloud(model)), Eigen::Vector3f(0.0f, 0.0f, 0.5f)}};
  Cloud::Ptr left(new Cloud), right(new Cloud);
  for (const auto& p : model.points) {
    if (p.x + p.y < 0.04f) left->push_back(p);
    if (p.x - p.y < 0.03f) right->push_back(p);
  }
  out.push_back({left, Eigen::Vector3f(0.05f, 0.0f, 0.5f)});
  out.push_back({right, Eigen::Vector3f(-0.03f, 0.04f, 0.5f)});
  return out;
}

viewmatch::PreparedObject preparedPatch() {
  const auto views = patchViews();
  viewmatch::PreparedObject object = viewmatch::prepareObject(views, viewmatch::deriveAutoRadii(views));
  object.name = "patch";
  object.view_names = {"full.pcd", "left cut.pcd", ""};
  object.origin = Eigen::Vector3d(0.25, -1.5, 3e-7);
  return object;
}

// One view: its surface is not shared and has no cloud.
viewmatch::PreparedObject preparedOther() {
  const std::vector<viewmatch::ModelViewInput> views{
      {Cloud::Ptr(new Cloud(otherSurface(kHalf, kSpacing))), Eigen::Vector3f(0.0f, 0.0f, 0.5f)}};
  viewmatch::PreparedObject object = viewmatch::prepareObject(views, viewmatch::deriveAutoRadii(views));
  object.name = "other";
  return object;
}

const std::vector<viewmatch::PreparedObject>& preparedObjects() {
  static const std::vector<viewmatch::PreparedObject> objects{preparedPatch(), preparedOther()};
  return objects;
}

const std::string& goodBytes() {
  static const std::string bytes = viewmatch::serializePreparedObjects(preparedObjects());
  return bytes;
}

// The reason a parse gives, or "" when it accepts.
std::string refusal(const std::string& bytes) {
  try {
    viewmatch::parsePreparedObjects(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void expectSameCloud(const NormalCloud::ConstPtr& a, const NormalCloud::ConstPtr& b) {
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  ASSERT_EQ(a->size(), b->size());
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->height, b->height);
  for (std::size_t i = 0; i < a->size(); ++i) {
    const pcl::PointNormal &p = (*a)[i], &q = (*b)[i];
    ASSERT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z && p.normal_x == q.normal_x && p.normal_y == q.normal_y &&
                p.normal_z == q.normal_z && p.curvature == q.curvature)
        << "point " << i;
  }
}

void expectSameRadii(const viewmatch::AutoRadii& a, const viewmatch::AutoRadii& b) {
#define VIEWMATCH_SAME(field) EXPECT_EQ(a.field, b.field) << #field
  VIEWMATCH_SAME(resolution);
  VIEWMATCH_SAME(diameter);
  VIEWMATCH_SAME(leaf);
  VIEWMATCH_SAME(normal_radius);
  VIEWMATCH_SAME(descriptor_radius);
  VIEWMATCH_SAME(scene_keypoint_spacing);
  VIEWMATCH_SAME(matches_per_keypoint);
  VIEWMATCH_SAME(pair_tolerance);
  VIEWMATCH_SAME(pair_normal_tolerance);
  VIEWMATCH_SAME(min_sample_spread);
  VIEWMATCH_SAME(inlier_distance);
  VIEWMATCH_SAME(ransac_iterations);
  VIEWMATCH_SAME(min_match_inliers);
  VIEWMATCH_SAME(max_hypotheses);
  VIEWMATCH_SAME(icp_start_distance);
  VIEWMATCH_SAME(icp_final_distance);
  VIEWMATCH_SAME(icp_iterations);
  VIEWMATCH_SAME(fit_distance);
  VIEWMATCH_SAME(free_space_margin);
  VIEWMATCH_SAME(min_visible_fit);
  VIEWMATCH_SAME(min_evidence);
  VIEWMATCH_SAME(min_view_fit);
  VIEWMATCH_SAME(min_view_share);
  VIEWMATCH_SAME(max_beneath_support);
  VIEWMATCH_SAME(support_min_share);
  VIEWMATCH_SAME(support_max_beneath);
  VIEWMATCH_SAME(min_constraint);
  VIEWMATCH_SAME(same_rotation_deg);
  VIEWMATCH_SAME(same_translation);
  VIEWMATCH_SAME(conflict_distance);
#undef VIEWMATCH_SAME
}

void expectSameObject(const viewmatch::PreparedObject& a, const viewmatch::PreparedObject& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.view_names, b.view_names);
  EXPECT_TRUE(a.origin == b.origin);
  expectSameRadii(a.radii, b.radii);
  EXPECT_EQ(a.view_spacing, b.view_spacing);
  EXPECT_EQ(a.view_points, b.view_points);
  ASSERT_EQ(a.views.size(), b.views.size());
  ASSERT_EQ(a.fine_views.size(), b.fine_views.size());
  for (std::size_t v = 0; v < a.views.size(); ++v) {
    SCOPED_TRACE("view " + std::to_string(v));
    const viewmatch::PreparedView &p = a.views[v], &q = b.views[v];
    EXPECT_TRUE(p.viewpoint == q.viewpoint);
    EXPECT_EQ(p.resolution, q.resolution);
    EXPECT_EQ(p.diameter, q.diameter);
    EXPECT_TRUE(p.centre == q.centre);
    expectSameCloud(p.cloud, q.cloud);
    EXPECT_EQ(p.keypoints, q.keypoints);
    ASSERT_TRUE(p.descriptors && q.descriptors);
    ASSERT_EQ(p.descriptors->size(), q.descriptors->size());
    for (std::size_t i = 0; i < p.descriptors->size(); ++i)
      for (std::size_t k = 0; k < 33; ++k)
        ASSERT_EQ((*p.descriptors)[i].histogram[k], (*q.descriptors)[i].histogram[k]) << i << " bin " << k;
    expectSameCloud(a.fine_views[v], b.fine_views[v]);
  }
  EXPECT_EQ(a.surface.shared_frame, b.surface.shared_frame);
  EXPECT_EQ(a.surface.shared_share, b.surface.shared_share);
  expectSameCloud(a.surface.cloud, b.surface.cloud);
  EXPECT_TRUE(a.surface.centre == b.surface.centre);
}

TEST(PreparedFile, PreparedObjectsComeBackFieldForField) {
  const auto& objects = preparedObjects();
  // What the round trip must carry: a shared surface with its cloud, one
  // without, and views with keypoints.
  ASSERT_TRUE(objects[0].surface.shared_frame);
  ASSERT_TRUE(objects[0].surface.cloud && !objects[0].surface.cloud->empty());
  ASSERT_FALSE(objects[1].surface.shared_frame);
  for (const auto& object : objects)
    for (const auto& view : object.views) ASSERT_FALSE(view.keypoints.empty());

  const auto loaded = viewmatch::parsePreparedObjects(goodBytes());
  ASSERT_EQ(loaded.size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i].name);
    expectSameObject(objects[i], loaded[i]);
  }
  EXPECT_EQ(viewmatch::serializePreparedObjects(loaded), goodBytes());
}

// Every radius its own value, so that two fields written in each other's
// place cannot pass for right; the counts at the most a reader takes.
TEST(PreparedFile, EveryRadiusKeepsItsOwnValue) {
  viewmatch::PreparedObject object;
  object.name = "radii";
  viewmatch::AutoRadii& r = object.radii;
  double next = 0.01;
  for (double* field :
       {&r.resolution, &r.diameter, &r.leaf, &r.normal_radius, &r.descriptor_radius, &r.scene_keypoint_spacing,
        &r.pair_tolerance, &r.pair_normal_tolerance, &r.min_sample_spread, &r.inlier_distance, &r.icp_start_distance, &r.icp_final_distance,
        &r.fit_distance, &r.free_space_margin, &r.min_visible_fit, &r.min_evidence, &r.min_view_fit,
        &r.min_view_share, &r.max_beneath_support, &r.support_min_share, &r.support_max_beneath, &r.min_constraint,
        &r.same_rotation_deg, &r.same_translation, &r.conflict_distance})
    *field = next, next += 0.01;
  const viewmatch::PreparedLimits& most = viewmatch::kPreparedLimits;
  r.matches_per_keypoint = most.matches_per_keypoint;
  r.ransac_iterations = most.ransac_iterations;
  r.min_match_inliers = std::numeric_limits<int>::max();  // cg_thresh's largest: finds nothing, costs nothing more
  r.max_hypotheses = most.max_hypotheses;
  r.icp_iterations = most.icp_iterations;
  const auto loaded = viewmatch::parsePreparedObjects(viewmatch::serializePreparedObjects({object}));
  ASSERT_EQ(loaded.size(), 1u);
  expectSameRadii(object.radii, loaded[0].radii);
}

TEST(PreparedFile, NoObjectsIsAFileToo) {
  EXPECT_TRUE(viewmatch::parsePreparedObjects(viewmatch::serializePreparedObjects({})).empty());
}

std::string edited(std::size_t at, const std::string& with) { return goodBytes().substr(0, at) + with + goodBytes().substr(at + with.size()); }

std::string resealed(std::string bytes) {
  viewmatch::resealPreparedObjects(bytes);
  return bytes;
}

std::string flipped(std::size_t at) {
  std::string bytes = goodBytes();
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

std::string littleEndian(std::uint64_t v, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// A file of the first version lacks the pair normal tolerance: it loads, with
// the value the recipe derives, and every other field as it was written.
TEST(PreparedFile, AFirstVersionFileTakesTheDerivedPairNormalTolerance) {
  std::vector<viewmatch::PreparedObject> objects = preparedObjects();
  // A value no other field holds, so that its bytes can be cut out.
  for (auto& o : objects) o.radii.pair_normal_tolerance = 0.4321987654;
  std::string bytes = viewmatch::serializePreparedObjects(objects);
  double value = 0.4321987654;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::string field = littleEndian(bits, 8);
  int cut = 0;
  for (std::size_t at = bytes.find(field); at != std::string::npos; at = bytes.find(field, at)) {
    bytes.erase(at, field.size());
    ++cut;
  }
  ASSERT_EQ(cut, 2);
  bytes.replace(8, 4, littleEndian(1, 4));
  viewmatch::resealPreparedObjects(bytes);
  const auto loaded = viewmatch::parsePreparedObjects(bytes);
  ASSERT_EQ(loaded.size(), 2u);
  for (std::size_t k = 0; k < loaded.size(); ++k) {
    EXPECT_EQ(loaded[k].radii.pair_normal_tolerance, viewmatch::deriveAutoRadii(1.0, 1.0).pair_normal_tolerance);
    viewmatch::PreparedObject expected = preparedObjects()[k];
    expected.radii.pair_normal_tolerance = loaded[k].radii.pair_normal_tolerance;
    expectSameObject(expected, loaded[k]);
  }
}

struct Damaged {
  const char* name;
  std::function<std::string()> bytes;
  std::string reason;  // the whole message, or a part of it when not `whole`
  bool whole;
};

TEST(PreparedFile, DamagedForeignOrNewerFilesAreRefusedWithTheirReason) {
  const std::size_t size = goodBytes().size();
  const std::string total = std::to_string(size);
  const std::size_t version_at = 8, count_at = viewmatch::kPreparedHeaderBytes;
  const Damaged cases[] = {
      {"empty", [] { return std::string(); }, "empty: no prepared objects in it", true},
      {"a PCD file", [] { return std::string("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n"); },
       "not a viewmatch prepared-objects file", true},
      {"a list of views", [] { return std::string("views/0.pcd\nviews/1.pcd\n"); },
       "not a viewmatch prepared-objects file", true},
      {"cut in the magic", [] { return goodBytes().substr(0, 5); }, "truncated: 5 bytes, not even a header", true},
      {"cut in the header", [] { return goodBytes().substr(0, 17); }, "truncated: 17 bytes, not even a header", true},
      {"cut halfway", [size] { return goodBytes().substr(0, size / 2); },
       "truncated: " + std::to_string(size / 2) + " of its " + total + " bytes", true},
      {"cut in the checksum", [size] { return goodBytes().substr(0, size - 3); },
       "truncated: " + std::to_string(size - 3) + " of its " + total + " bytes", true},
      {"a byte added", [] { return goodBytes() + "x"; },
       "corrupted: " + std::to_string(size + 1) + " bytes where its length field says " + total, true},
      {"a bit flipped in the first name", [count_at] { return flipped(count_at + 8 + 8); },
       "corrupted: checksum mismatch", true},
      {"a bit flipped halfway", [size] { return flipped(size / 2); }, "corrupted: checksum mismatch", true},
      {"a bit flipped in the checksum", [size] { return flipped(size - 1); }, "corrupted: checksum mismatch", true},
      {"a newer version", [version_at] { return resealed(edited(version_at, littleEndian(3, 4))); },
       "format version 3, this build reads up to 2", true},
      {"version 0", [version_at] { return resealed(edited(version_at, littleEndian(0, 4))); },
       "corrupted: format version 0 does not exist", true},
      {"a huge object count", [count_at] { return resealed(edited(count_at, littleEndian(1ull << 62, 8))); },
       std::to_string(1ull << 62) + " objects do not fit in the ", false},
      {"a huge name length", [count_at] { return resealed(edited(count_at + 8, littleEndian(~0ull, 8))); },
       std::to_string(~0ull) + " name bytes do not fit in the ", false},
      {"one object more than it holds", [count_at] { return resealed(edited(count_at, littleEndian(3, 8))); },
       "a field of 8 bytes does not fit in the 0 bytes left (object 3)", true},
      {"one object fewer than it holds", [count_at] { return resealed(edited(count_at, littleEndian(1, 8))); },
       "bytes after the last object", false},
      // The first object's name ("patch") and the 112 bytes of radii before
      // icp_iterations: the count as a hand-edited file holds it, sealed again.
      {"icp_iterations 2^31-1, sealed again",
       [count_at] { return resealed(edited(count_at + 8 + 8 + 5 + 112, littleEndian(0x7fffffff, 4))); },
       "icp_iterations is 2147483647, above 300 (the most a run is allowed) (object 1)", true},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusal(c.bytes());
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    if (c.whole) {
      EXPECT_EQ(why, c.reason);
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

// Well-formed files whose values the recognition cannot use: written from
// objects broken on purpose (the writer writes what it is given).
struct Unusable {
  const char* name;
  std::function<void(viewmatch::PreparedObject&)> breakIt;
  std::string reason;
};

TEST(PreparedFile, ValuesTheRecognitionCannotUseAreRefusedWithWhereTheyAre) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Unusable cases[] = {
      {"a negative leaf", [](viewmatch::PreparedObject& o) { o.radii.leaf = -1; },
       "leaf is -1, not a finite length (object 1)"},
      {"an infinite fit distance",
       [](viewmatch::PreparedObject& o) { o.radii.fit_distance = std::numeric_limits<double>::infinity(); },
       "fit_distance is inf, not a finite length (object 1)"},
      {"a negative count", [](viewmatch::PreparedObject& o) { o.radii.max_hypotheses = -6; },
       "max_hypotheses is -6, below 1 (object 1)"},
      {"a point not a number", [nan](viewmatch::PreparedObject& o) { (*o.views[1].cloud)[3].y = nan; },
       "reduced cloud point 3 is not finite (object 1, view 2)"},
      {"a normal not a number", [nan](viewmatch::PreparedObject& o) { (*o.fine_views[2])[0].normal_z = nan; },
       "fine cloud point 0 is not finite (object 1, view 3)"},
      {"a surface point not a number", [nan](viewmatch::PreparedObject& o) { (*o.surface.cloud)[7].x = nan; },
       "surface cloud point 7 is not finite (object 1, surface)"},
      {"a keypoint past the cloud",
       [](viewmatch::PreparedObject& o) { o.views[0].keypoints[2] = static_cast<int>(o.views[0].cloud->size()); },
       "is outside the reduced cloud's"},
      {"a negative keypoint", [](viewmatch::PreparedObject& o) { o.views[0].keypoints[0] = -1; },
       "keypoint -1 is outside the reduced cloud's"},
      {"a descriptor missing", [](viewmatch::PreparedObject& o) { o.views[2].descriptors->resize(o.views[2].keypoints.size() - 1); },
       "descriptors for"},
      {"a descriptor not a number", [nan](viewmatch::PreparedObject& o) { (*o.views[0].descriptors)[4].histogram[30] = nan; },
       "descriptor 4 is not finite (object 1, view 1)"},
      {"an infinite viewpoint",
       [](viewmatch::PreparedObject& o) { o.views[1].viewpoint.x() = std::numeric_limits<float>::infinity(); },
       "the viewpoint is not finite (object 1, view 2)"},
      {"a shared frame without its surface", [](viewmatch::PreparedObject& o) { o.surface.cloud.reset(); },
       "a shared frame without the surface's cloud (object 1, surface)"},
  };
  for (const Unusable& c : cases) {
    SCOPED_TRACE(c.name);
    viewmatch::PreparedObject object = preparedObjects()[0];
    // Deep copies of what the case changes: the clouds are shared pointers.
    for (auto& view : object.views) {
      view.cloud.reset(new NormalCloud(*view.cloud));
      view.descriptors.reset(new viewmatch::DescriptorCloud(*view.descriptors));
    }
    for (auto& fine : object.fine_views) fine.reset(new NormalCloud(*fine));
    object.surface.cloud.reset(new NormalCloud(*object.surface.cloud));
    c.breakIt(object);
    const std::string why = refusal(viewmatch::serializePreparedObjects({object, preparedObjects()[1]}));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

// Fields a file may hold intact (its checksum right) that would make a run
// take without bound or that no preparation gives: each refused, naming the
// field. Counts at their limit load (EveryRadiusKeepsItsOwnValue).
struct Hostile {
  const char* field;
  std::function<void(viewmatch::AutoRadii&)> set;
  std::string reason;
};

TEST(PreparedFile, FieldsOutOfTheirRangeAreRefusedByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int most = std::numeric_limits<int>::max();
  const Hostile cases[] = {
      {"icp_iterations", [most](auto& r) { r.icp_iterations = most; }, "icp_iterations is 2147483647, above 300"},
      {"icp_iterations", [](auto& r) { r.icp_iterations = 301; }, "icp_iterations is 301, above 300"},
      {"icp_iterations", [](auto& r) { r.icp_iterations = 0; }, "icp_iterations is 0, below 1"},
      {"ransac_iterations", [most](auto& r) { r.ransac_iterations = most; }, "ransac_iterations is 2147483647, above 30000"},
      {"ransac_iterations", [](auto& r) { r.ransac_iterations = -3; }, "ransac_iterations is -3, below 1"},
      {"max_hypotheses", [most](auto& r) { r.max_hypotheses = most; }, "max_hypotheses is 2147483647, above 40"},
      {"max_hypotheses", [](auto& r) { r.max_hypotheses = 0; }, "max_hypotheses is 0, below 1"},
      {"matches_per_keypoint", [](auto& r) { r.matches_per_keypoint = 1 << 30; }, "matches_per_keypoint is 1073741824, above 50"},
      {"matches_per_keypoint", [](auto& r) { r.matches_per_keypoint = 0; }, "matches_per_keypoint is 0, below 1"},
      {"min_match_inliers", [](auto& r) { r.min_match_inliers = 2; }, "min_match_inliers is 2, below 3"},
      {"min_visible_fit", [](auto& r) { r.min_visible_fit = 1.5; }, "min_visible_fit is 1.5, outside 0 to 1"},
      {"min_evidence", [nan](auto& r) { r.min_evidence = nan; }, "min_evidence is nan, outside 0 to 1"},
      {"support_max_beneath", [](auto& r) { r.support_max_beneath = -0.1; }, "support_max_beneath is -0.1, outside 0 to 1"},
      {"min_constraint", [](auto& r) { r.min_constraint = 7; }, "min_constraint is 7, outside 0 to 1"},
      {"pair_normal_tolerance", [](auto& r) { r.pair_normal_tolerance = 2.5; }, "pair_normal_tolerance is 2.5, outside 0 to 2"},
      {"same_rotation_deg", [](auto& r) { r.same_rotation_deg = 1e9; }, "same_rotation_deg is 1e+09, outside 0 to 180"},
      {"leaf", [](auto& r) { r.leaf = 0; }, "leaf is 0: the clouds need a voxel above 0"},
      {"descriptor_radius", [](auto& r) { r.descriptor_radius = r.leaf * 1e5; }, "descriptor_radius is "},
      {"fit_distance", [](auto& r) { r.fit_distance = 1e-300; }, "fit_distance is 1e-300, not within 10000 times the leaf"},
      {"icp_final_distance", [](auto& r) { r.icp_final_distance = 0; }, "icp_final_distance is 0, not within 10000 times"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.reason);
    viewmatch::PreparedObject object = preparedObjects()[1];
    c.set(object.radii);
    // The writer writes what it is given, sealed: only the field is wrong.
    const std::string why = refusal(viewmatch::serializePreparedObjects({preparedObjects()[0], object}));
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    EXPECT_NE(why.find("(object 2)"), std::string::npos) << why;
  }
}

TEST(PreparedFile, ObjectsAndViewsThatNoPreparationGivesAreRefused) {
  using Objects = std::vector<viewmatch::PreparedObject>;
  struct Case {
    const char* name;
    std::function<Objects()> objects;
    std::string reason;
  };
  const Case cases[] = {
      {"an unnamed object", [] { Objects o = preparedObjects(); o[1].name.clear(); return o; },
       "the object has no name (object 2)"},
      {"two objects of one name", [] { Objects o = preparedObjects(); o[1].name = o[0].name; return o; },
       "named as object 1 is: names tell the objects' results apart (object 2)"},
      {"a view of fewer points than it was reduced to", [] { Objects o = preparedObjects(); o[0].view_points[1] = 2; return o; },
       "the view's 2 points are fewer than its reduced cloud's "},
      {"a shared share above 1", [] { Objects o = preparedObjects(); o[0].surface.shared_share = 1.01; return o; },
       "the shared share is 1.01, outside 0 to 1 (object 1, surface)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusal(viewmatch::serializePreparedObjects(c.objects()));
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
  }
}

TEST(PreparedFile, AnObjectWhoseListsDisagreeIsNotWritten) {
  viewmatch::PreparedObject object = preparedOther();
  object.view_names.push_back("extra");
  EXPECT_THROW(viewmatch::serializePreparedObjects({object}), std::invalid_argument);
}

TEST(PreparedFile, WrittenToAFileItIsRecognisedByItsStartAndReadBack) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/objects.vmprep";
  viewmatch::writePreparedObjects(path, preparedObjects());
  EXPECT_EQ(readFile(path), goodBytes());
  EXPECT_TRUE(viewmatch::looksLikePreparedObjects(path));
  EXPECT_EQ(viewmatch::readPreparedObjects(path).size(), 2u);

  writeFile(dir + "/view.pcd", "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n");
  writeFile(dir + "/short", "\x89VM");
  for (const std::string& other : {dir + "/view.pcd", dir + "/short", dir + "/missing", dir}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(viewmatch::looksLikePreparedObjects(other));
  }

  struct Unreadable {
    std::string path;
    std::string reason;
  };
  for (const Unreadable& c : {Unreadable{dir + "/missing", "cannot open it: No such file or directory"},
                              Unreadable{dir, "it is a folder, not a prepared-objects file"},
                              Unreadable{dir + "/short", "truncated: 3 bytes, not even a header"}}) {
    SCOPED_TRACE(c.path);
    try {
      viewmatch::readPreparedObjects(c.path);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
  // A folder in the way: nothing written, the reason names the path.
  try {
    viewmatch::writePreparedObjects(dir, preparedObjects());
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(path), goodBytes());
}

void expectSameVerified(const viewmatch::VerifiedInstance& a, const viewmatch::VerifiedInstance& b) {
  EXPECT_EQ(a.view, b.view);
  EXPECT_TRUE(a.T_scene_model == b.T_scene_model);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.fitness, b.fitness);
  EXPECT_EQ(a.rms, b.rms);
  EXPECT_EQ(a.from_object, b.from_object);
}

// The patch beside the other surface, seen from above it.
TEST(PreparedFile, ALoadedObjectRecognisesExactlyAsThePreparedOne) {
  const Eigen::Matrix4f pose = rigidPose(Eigen::Vector3f(0.2f, 0.1f, 1.0f), 35.0f, Eigen::Vector3f(-0.07f, 0.01f, 0.3f));
  const Cloud::Ptr scene(new Cloud(sceneWithSurface(bumpySurface(kHalf, kSpacing), pose, kHalf, kSpacing)));
  const Eigen::Vector3f sensor = scene->sensor_origin_.head<3>();
  const viewmatch::PreparedObject& prepared = preparedObjects()[0];
  const auto loaded = viewmatch::parsePreparedObjects(goodBytes());
  const auto prepared_scene = viewmatch::prepareScene(scene, sensor, prepared.radii);
  const viewmatch::RobustOptions options;
  const auto a = viewmatch::recognizePrepared(prepared_scene, *scene, prepared, options);
  const auto b = viewmatch::recognizePrepared(prepared_scene, *scene, loaded[0], options);
  ASSERT_EQ(a.objects.size(), 1u);  // the patch is there to be found
  EXPECT_LT(rotationErrorDegrees(a.objects[0].T_scene_model, pose), 1.0);
  ASSERT_EQ(b.objects.size(), a.objects.size());
  for (std::size_t i = 0; i < a.objects.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i));
    EXPECT_TRUE(a.objects[i].T_scene_model == b.objects[i].T_scene_model);
    EXPECT_EQ(a.objects[i].score, b.objects[i].score);
    EXPECT_EQ(a.objects[i].views, b.objects[i].views);
    EXPECT_EQ(a.objects[i].reported_by, b.objects[i].reported_by);
  }
  ASSERT_EQ(a.views.size(), b.views.size());
  for (std::size_t v = 0; v < a.views.size(); ++v) {
    SCOPED_TRACE("view " + std::to_string(v));
    EXPECT_EQ(a.views[v].matches, b.views[v].matches);
    EXPECT_EQ(a.views[v].hypotheses, b.views[v].hypotheses);
    ASSERT_EQ(a.views[v].instances.size(), b.views[v].instances.size());
    for (std::size_t i = 0; i < a.views[v].instances.size(); ++i)
      expectSameVerified(a.views[v].instances[i], b.views[v].instances[i]);
  }
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (std::size_t i = 0; i < a.candidates.size(); ++i) expectSameVerified(a.candidates[i], b.candidates[i]);
}

}  // namespace
