#include "robust/objects/prepared_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/atomic_file.h"

namespace viewmatch {
namespace {

using NormalCloud = pcl::PointCloud<pcl::PointNormal>;

const std::string kMagic("\x89VMPREP\n", 8);
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kPointBytes = 7 * 4;
constexpr std::size_t kDescriptorFloats = 33;
static_assert(sizeof(pcl::FPFHSignature33::histogram) / sizeof(float) == kDescriptorFloats,
              "the file holds 33 bins per descriptor");

std::uint64_t fnv1a(const char* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t littleEndianAt(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

void putLittleEndian(std::string& bytes, std::size_t at, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

class Writer {
 public:
  std::string out;

  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { append(v, 4); }
  void u64(std::uint64_t v) { append(v, 8); }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    append(bits, 4);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    append(bits, 8);
  }
  void string(const std::string& s) {
    u64(s.size());
    out += s;
  }

  // The field lists below are shared with the reader, which checks what
  // these only write.
  void length(double v, const char*) { f64(v); }
  void within(double v, const char*, double, double) { f64(v); }
  void count(int v, const char*, int, int) { append(static_cast<std::uint32_t>(v), 4); }
  void flag(bool v, const char*) { u8(v ? 1 : 0); }
  void point(const Eigen::Vector3f& p, const char*) {
    for (int i = 0; i < 3; ++i) f32(p[i]);
  }
  void point(const Eigen::Vector3d& p, const char*) {
    for (int i = 0; i < 3; ++i) f64(p[i]);
  }

 private:
  void append(std::uint64_t v, int size) {
    out.resize(out.size() + size);
    putLittleEndian(out, out.size() - size, v, size);
  }
};

class Reader {
 public:
  Reader(const std::string& bytes, std::size_t begin, std::size_t end) : bytes_(bytes), at_(begin), end_(end) {}

  std::size_t left() const { return end_ - at_; }
  std::string where;  // which object and view is being read, for messages
  std::uint32_t version = kPreparedFormatVersion;  // the file's

  [[noreturn]] void fail(const std::string& reason) const {
    throw std::runtime_error(where.empty() ? reason : reason + " (" + where + ")");
  }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  float f32() {
    const auto bits = static_cast<std::uint32_t>(take(4));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  double f64() {
    const std::uint64_t bits = take(8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string string(const char* what) {
    const std::size_t n = size(1, what);
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  // A count of elements of at least `element_bytes` each, refused when they
  // cannot all be in the bytes left: no allocation follows an unchecked count.
  std::size_t size(std::size_t element_bytes, const char* what) {
    const std::uint64_t n = u64();
    if (n > left() / element_bytes)
      fail(std::to_string(n) + " " + what + " do not fit in the " + std::to_string(left()) + " bytes left");
    return static_cast<std::size_t>(n);
  }

  void length(double& v, const char* what) {
    v = f64();
    if (!(std::isfinite(v) && v >= 0)) fail(std::string(what) + " is " + text(v) + ", not a finite length");
  }
  // A value with no unit (a share, a cosine, an angle) inside [low, high].
  void within(double& v, const char* what, double low, double high) {
    v = f64();
    if (!(v >= low && v <= high))
      fail(std::string(what) + " is " + text(v) + ", outside " + text(low) + " to " + text(high));
  }
  void count(int& v, const char* what, int low, int high) {
    v = static_cast<std::int32_t>(u32());
    if (v < low) fail(std::string(what) + " is " + std::to_string(v) + ", below " + std::to_string(low));
    if (v > high)
      fail(std::string(what) + " is " + std::to_string(v) + ", above " + std::to_string(high) +
           " (the most a run is allowed)");
  }
  void flag(bool& v, const char* what) {
    const std::uint8_t b = u8();
    if (b > 1) fail(std::string(what) + " is " + std::to_string(b) + ", neither 0 nor 1");
    v = b == 1;
  }
  void point(Eigen::Vector3f& p, const char* what) {
    for (int i = 0; i < 3; ++i) p[i] = f32();
    if (!p.allFinite()) fail(std::string(what) + " is not finite");
  }
  void point(Eigen::Vector3d& p, const char* what) {
    for (int i = 0; i < 3; ++i) p[i] = f64();
    if (!p.allFinite()) fail(std::string(what) + " is not finite");
  }

 private:
  std::uint64_t take(int size) {
    if (left() < static_cast<std::size_t>(size))
      fail("a field of " + std::to_string(size) + " bytes does not fit in the " + std::to_string(left()) + " bytes left");
    const std::uint64_t v = littleEndianAt(bytes_, at_, size);
    at_ += static_cast<std::size_t>(size);
    return v;
  }

  const std::string& bytes_;
  std::size_t at_, end_;
};

// A version-1 file lacks the pair normal tolerance: the recipe's value. (The
// writer's radii are const and always have it.)
void derivedSince1(const AutoRadii&) {}
void derivedSince1(AutoRadii& r) { r.pair_normal_tolerance = deriveAutoRadii(1.0, 1.0).pair_normal_tolerance; }

// Every field of AutoRadii, in declaration order. `Radii` is const for the
// writer. `version` is the file's: fields added since are not in older files,
// and take the value the recipe derives.
template <typename Io, typename Radii>
void radiiFields(Io& io, Radii& r, std::uint32_t version) {
  // 25 doubles and 5 ints with their padding on LP64: a field added to
  // AutoRadii changes the size, and must be added here (and the format
  // version raised) to be kept.
  static_assert(sizeof(AutoRadii) == 232, "AutoRadii changed: serialise the new field here, raise the format version");
  const PreparedLimits& l = kPreparedLimits;
  io.length(r.resolution, "resolution");
  io.length(r.diameter, "diameter");
  io.length(r.leaf, "leaf");
  io.length(r.normal_radius, "normal_radius");
  io.length(r.descriptor_radius, "descriptor_radius");
  io.length(r.scene_keypoint_spacing, "scene_keypoint_spacing");
  io.count(r.matches_per_keypoint, "matches_per_keypoint", 1, l.matches_per_keypoint);
  io.length(r.pair_tolerance, "pair_tolerance");
  if (version >= 2) io.within(r.pair_normal_tolerance, "pair_normal_tolerance", 0, 2);  // of cosines
  else derivedSince1(r);
  io.length(r.min_sample_spread, "min_sample_spread");
  io.length(r.inlier_distance, "inlier_distance");
  io.count(r.ransac_iterations, "ransac_iterations", 1, l.ransac_iterations);
  // A pose is fitted to three matches; no bound above: more than a view has
  // finds nothing, at the cost of ransac_iterations.
  io.count(r.min_match_inliers, "min_match_inliers", 3, INT_MAX);
  io.count(r.max_hypotheses, "max_hypotheses", 1, l.max_hypotheses);
  io.length(r.icp_start_distance, "icp_start_distance");
  io.length(r.icp_final_distance, "icp_final_distance");
  io.count(r.icp_iterations, "icp_iterations", 1, l.icp_iterations);
  io.length(r.fit_distance, "fit_distance");
  io.length(r.free_space_margin, "free_space_margin");
  io.within(r.min_visible_fit, "min_visible_fit", 0, 1);
  io.within(r.min_evidence, "min_evidence", 0, 1);
  io.within(r.min_view_fit, "min_view_fit", 0, 1);
  io.within(r.min_view_share, "min_view_share", 0, 1);
  io.within(r.max_beneath_support, "max_beneath_support", 0, 1);
  io.within(r.support_min_share, "support_min_share", 0, 1);
  io.within(r.support_max_beneath, "support_max_beneath", 0, 1);
  io.within(r.min_constraint, "min_constraint", 0, 1);  // an eigenvalue ratio
  io.within(r.same_rotation_deg, "same_rotation_deg", 0, 180);
  io.length(r.same_translation, "same_translation");
  io.length(r.conflict_distance, "conflict_distance");
}

// The lengths the recognition builds grids and neighbourhoods with, against
// the voxel: the recognition bounds a scene's reach in voxels, so a length
// within the ratio of the voxel bounds its grids' cells across (a cell of
// 1e-300 would overflow their coordinates). A length set by hand (descr_rad,
// cg_size, -r) stays well inside.
void radiiScale(Reader& in, const AutoRadii& r) {
  if (!(r.leaf > 0)) in.fail("leaf is 0: the clouds need a voxel above 0");
  const double ratio = kPreparedLimits.length_to_leaf;
  const std::pair<const char*, double> lengths[] = {
      {"normal_radius", r.normal_radius},       {"descriptor_radius", r.descriptor_radius},
      {"scene_keypoint_spacing", r.scene_keypoint_spacing}, {"pair_tolerance", r.pair_tolerance},
      {"inlier_distance", r.inlier_distance},   {"icp_start_distance", r.icp_start_distance},
      {"icp_final_distance", r.icp_final_distance}, {"fit_distance", r.fit_distance},
      {"free_space_margin", r.free_space_margin}, {"same_translation", r.same_translation}};
  for (const auto& length : lengths)
    if (!(length.second >= r.leaf / ratio && length.second <= r.leaf * ratio))
      in.fail(std::string(length.first) + " is " + text(length.second) + ", not within " + text(ratio) +
              " times the leaf of " + text(r.leaf) + " either way");
}

template <typename Io, typename View>
void viewFields(Io& io, View& v) {
  io.point(v.viewpoint, "the viewpoint");
  io.length(v.resolution, "the resolution");
  io.length(v.diameter, "the diameter");
  io.point(v.centre, "the centre");
}

void writeCloud(Writer& out, const NormalCloud::ConstPtr& cloud) {
  if (!cloud) return out.u64(0);
  out.u64(cloud->size());
  for (const pcl::PointNormal& p : cloud->points)
    for (const float v : {p.x, p.y, p.z, p.normal_x, p.normal_y, p.normal_z, p.curvature}) out.f32(v);
}

NormalCloud::Ptr readCloud(Reader& in, const char* what) {
  const std::size_t n = in.size(kPointBytes, "points");
  NormalCloud::Ptr cloud(new NormalCloud);
  cloud->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    pcl::PointNormal& p = (*cloud)[i];
    for (float* v : {&p.x, &p.y, &p.z, &p.normal_x, &p.normal_y, &p.normal_z, &p.curvature}) *v = in.f32();
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.normal_x) &&
          std::isfinite(p.normal_y) && std::isfinite(p.normal_z) && std::isfinite(p.curvature)))
      in.fail(std::string(what) + " point " + std::to_string(i) + " is not finite");
  }
  cloud->is_dense = true;
  return cloud;
}

void writeView(Writer& out, const PreparedView& view) {
  viewFields(out, view);
  writeCloud(out, view.cloud);
  out.u64(view.keypoints.size());
  for (const int k : view.keypoints) out.u32(static_cast<std::uint32_t>(k));
  const std::size_t described = view.descriptors ? view.descriptors->size() : 0;
  out.u64(described);
  for (std::size_t i = 0; i < described; ++i)
    for (const float v : (*view.descriptors)[i].histogram) out.f32(v);
}

PreparedView readView(Reader& in) {
  PreparedView view;
  viewFields(in, view);
  view.cloud = readCloud(in, "reduced cloud");
  const std::size_t keypoints = in.size(4, "keypoints");
  view.keypoints.resize(keypoints);
  for (int& k : view.keypoints) {
    k = static_cast<std::int32_t>(in.u32());
    if (k < 0 || static_cast<std::size_t>(k) >= view.cloud->size())
      in.fail("keypoint " + std::to_string(k) + " is outside the reduced cloud's " +
              std::to_string(view.cloud->size()) + " points");
  }
  const std::size_t described = in.size(kDescriptorFloats * 4, "descriptors");
  if (described != keypoints)
    in.fail(std::to_string(described) + " descriptors for " + std::to_string(keypoints) + " keypoints");
  view.descriptors.reset(new DescriptorCloud);
  view.descriptors->resize(described);
  for (std::size_t i = 0; i < described; ++i)
    for (float& v : (*view.descriptors)[i].histogram) {
      v = in.f32();
      if (!std::isfinite(v)) in.fail("descriptor " + std::to_string(i) + " is not finite");
    }
  return view;
}

void writeObject(Writer& out, const PreparedObject& object) {
  const std::size_t n = object.views.size();
  if (object.view_names.size() != n || object.view_points.size() != n || object.fine_views.size() != n)
    throw std::invalid_argument("prepared object \"" + object.name + "\" has " + std::to_string(n) + " views but " +
                                std::to_string(object.view_names.size()) + " names, " +
                                std::to_string(object.view_points.size()) + " point counts and " +
                                std::to_string(object.fine_views.size()) + " fine views");
  out.string(object.name);
  radiiFields(out, object.radii, kPreparedFormatVersion);
  out.point(object.origin, "origin");
  out.length(object.view_spacing, "view_spacing");
  out.u64(n);
  for (std::size_t v = 0; v < n; ++v) {
    out.string(object.view_names[v]);
    out.u64(object.view_points[v]);
    writeView(out, object.views[v]);
    writeCloud(out, object.fine_views[v]);
  }
  const ObjectSurface& s = object.surface;
  out.flag(s.shared_frame, "shared_frame");
  out.within(s.shared_share, "shared_share", 0, 1);
  out.flag(s.cloud != nullptr, "surface cloud");
  if (s.cloud) writeCloud(out, s.cloud);
  out.point(s.centre, "surface centre");
}

PreparedObject readObject(Reader& in) {
  PreparedObject object;
  object.name = in.string("name bytes");
  // Results name the object: a Recognizer is never made with an unnamed one.
  if (object.name.empty()) in.fail("the object has no name");
  radiiFields(in, object.radii, in.version);
  radiiScale(in, object.radii);
  in.point(object.origin, "the origin");
  in.length(object.view_spacing, "the view spacing");
  const std::string where = in.where;
  // Each view takes bytes for its fields and counts: the views are read one
  // by one, so memory follows what the file holds, not what a count says.
  const std::size_t n = in.size(1, "views");
  for (std::size_t v = 0; v < n; ++v) {
    in.where = where + ", view " + std::to_string(v + 1);
    object.view_names.push_back(in.string("name bytes"));
    object.view_points.push_back(static_cast<std::size_t>(in.u64()));
    object.views.push_back(readView(in));
    // The reduced cloud is made from the view's points: never more of them.
    if (object.view_points.back() < object.views.back().cloud->size())
      in.fail("the view's " + std::to_string(object.view_points.back()) + " points are fewer than its reduced cloud's " +
              std::to_string(object.views.back().cloud->size()));
    object.fine_views.push_back(readCloud(in, "fine cloud"));
  }
  in.where = where + ", surface";
  ObjectSurface& s = object.surface;
  in.flag(s.shared_frame, "shared_frame");
  in.within(s.shared_share, "the shared share", 0, 1);
  bool has_cloud = false;
  in.flag(has_cloud, "the cloud flag");
  if (has_cloud) s.cloud = readCloud(in, "surface cloud");
  if (s.shared_frame && !s.cloud) in.fail("a shared frame without the surface's cloud");
  in.point(s.centre, "the centre");
  in.where = where;
  return object;
}

std::string readBytes(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
  // A FIFO would block, a folder reads as nothing.
  if (!S_ISREG(info.st_mode))
    throw std::runtime_error(std::string("it is ") + fileKind(info.st_mode) + ", not a prepared-objects file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read it");
  return content.str();
}

}  // namespace

void resealPreparedObjects(std::string& bytes) {
  if (bytes.size() < kPreparedHeaderBytes + kChecksumBytes) return;
  putLittleEndian(bytes, kMagic.size() + 4, bytes.size(), 8);
  const std::size_t body = bytes.size() - kChecksumBytes;
  putLittleEndian(bytes, body, fnv1a(bytes.data(), body), 8);
}

std::string serializePreparedObjects(const std::vector<PreparedObject>& objects) {
  Writer out;
  out.out = kMagic;
  out.u32(kPreparedFormatVersion);
  out.u64(0);  // the length, once known
  out.u64(objects.size());
  for (const PreparedObject& object : objects) writeObject(out, object);
  out.u64(0);  // the checksum
  resealPreparedObjects(out.out);
  return std::move(out.out);
}

std::vector<PreparedObject> parsePreparedObjects(const std::string& bytes) {
  using Error = std::runtime_error;
  if (bytes.empty()) throw Error("empty: no prepared objects in it");
  const std::size_t magic = std::min(bytes.size(), kMagic.size());
  if (bytes.compare(0, magic, kMagic, 0, magic) != 0) throw Error("not a viewmatch prepared-objects file");
  const std::size_t smallest = kPreparedHeaderBytes + 8 + kChecksumBytes;  // with its object count
  if (bytes.size() < kMagic.size() + 4)
    throw Error("truncated: " + std::to_string(bytes.size()) + " bytes, not even a header");
  const auto version = static_cast<std::uint32_t>(littleEndianAt(bytes, kMagic.size(), 4));
  if (version > kPreparedFormatVersion)
    throw Error("format version " + std::to_string(version) + ", this build reads up to " +
                std::to_string(kPreparedFormatVersion));
  if (version == 0) throw Error("corrupted: format version 0 does not exist");
  if (bytes.size() < smallest)
    throw Error("truncated: " + std::to_string(bytes.size()) + " bytes, not even a header");
  const std::uint64_t length = littleEndianAt(bytes, kMagic.size() + 4, 8);
  if (length < smallest) throw Error("corrupted: its length field says " + std::to_string(length) + " bytes");
  if (bytes.size() < length)
    throw Error("truncated: " + std::to_string(bytes.size()) + " of its " + std::to_string(length) + " bytes");
  if (bytes.size() > length)
    throw Error("corrupted: " + std::to_string(bytes.size()) + " bytes where its length field says " +
                std::to_string(length));
  const std::size_t body = bytes.size() - kChecksumBytes;
  if (fnv1a(bytes.data(), body) != littleEndianAt(bytes, body, 8)) throw Error("corrupted: checksum mismatch");

  Reader in(bytes, kPreparedHeaderBytes, body);
  in.version = version;
  std::vector<PreparedObject> objects;
  const std::size_t n = in.size(1, "objects");
  for (std::size_t i = 0; i < n; ++i) {
    in.where = "object " + std::to_string(i + 1);
    objects.push_back(readObject(in));
    for (std::size_t j = 0; j < i; ++j)
      if (objects[j].name == objects[i].name)
        in.fail("named as object " + std::to_string(j + 1) + " is: names tell the objects' results apart");
  }
  in.where.clear();
  if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes after the last object");
  return objects;
}

void writePreparedObjects(const std::string& path, const std::vector<PreparedObject>& objects) {
  std::string why;
  if (!writeWholeFile(path, serializePreparedObjects(objects), &why)) throw std::runtime_error(why);
}

std::vector<PreparedObject> readPreparedObjects(const std::string& path) { return parsePreparedObjects(readBytes(path)); }

bool looksLikePreparedObjects(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  return in.read(head, sizeof head) && std::string(head, sizeof head) == kMagic;
}

}  // namespace viewmatch
