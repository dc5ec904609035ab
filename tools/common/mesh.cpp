/*
 * Writes, measures, places and joins indexed triangle meshes. The bounds and diameter of a mesh
 * skip vertices that no triangle uses, while the point versions take all of them; both diameters
 * share one search. The transforms return changed copies, whereas appendMesh grows its first
 * argument. Triangle indices are used without a range check, so they must already lie within the
 * vertex list.
 */
#include "common/mesh.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include <Eigen/Geometry>

#include "common/sphere.h"

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool saveMeshPly(const std::string& path, const Mesh& mesh, std::string* why) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return fail(why, "the file cannot be created");
  out << "ply\nformat binary_little_endian 1.0\n"
      << "element vertex " << mesh.vertices.size() << "\nproperty float x\nproperty float y\nproperty float z\n"
      << "element face " << mesh.triangles.size() << "\nproperty list uchar int vertex_indices\nend_header\n";
  // Values are written as they lie in memory, so the host has to be little-endian to agree with
  // the header.
  for (const auto& v : mesh.vertices) out.write(reinterpret_cast<const char*>(v.data()), 3 * sizeof(float));
  for (const auto& t : mesh.triangles) {
    const unsigned char three = 3;
    out.write(reinterpret_cast<const char*>(&three), 1);
    for (std::uint32_t v : t) {
      // The header declares signed 32-bit indices, which makes each face 13 bytes: one for the
      // count and 12 for the corners.
      const std::int32_t index = static_cast<std::int32_t>(v);
      out.write(reinterpret_cast<const char*>(&index), sizeof index);
    }
  }
  if (!out) return fail(why, "the file cannot be written");
  return true;
}

namespace {

std::vector<bool> usedVertices(const Mesh& mesh) {
  std::vector<bool> used(mesh.vertices.size(), false);
  for (const auto& t : mesh.triangles) {
    for (std::uint32_t v : t) used[v] = true;
  }
  return used;
}

}  // namespace

Bounds meshBounds(const Mesh& mesh) {
  const float inf = std::numeric_limits<float>::infinity();
  // The box starts inside out, so that the first used vertex sets both corners; a mesh without
  // triangles returns it that way, with min at infinity and max at minus infinity.
  Bounds b{Eigen::Vector3f::Constant(inf), Eigen::Vector3f::Constant(-inf)};
  const auto used = usedVertices(mesh);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!used[i]) continue;
    b.min = b.min.cwiseMin(mesh.vertices[i]);
    b.max = b.max.cwiseMax(mesh.vertices[i]);
  }
  return b;
}

namespace {

// The largest distance between two of the `points` whose `used` is true.
double diameterOf(const std::vector<Eigen::Vector3f>& points, const std::vector<bool>& used) {
  // The two ends of a diameter are the extreme points along its direction; with
  // directions at most a few degrees apart, the extremes along the nearest one are
  // within a relative 1e-3 of it.
  const auto directions = fibonacciSphere(512);
  std::vector<std::size_t> candidates;
  for (const auto& d : directions) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t arg = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!used[i]) continue;
      const double s = d.dot(points[i].cast<double>());
      if (s > best) {
        best = s;
        arg = i;
      }
    }
    candidates.push_back(arg);
  }
  // Directions can share an extreme point, and unique drops just neighbouring repeats, hence the
  // sort. At most one point per direction remains, so the pairwise pass does not grow with the
  // mesh. With no used point, index 0 alone is left, no pair is formed and the result is 0.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  double diameter = 0;
  for (std::size_t a = 0; a < candidates.size(); ++a) {
    for (std::size_t b = a + 1; b < candidates.size(); ++b) {
      diameter =
          std::max(diameter, (points[candidates[a]].cast<double>() - points[candidates[b]].cast<double>()).norm());
    }
  }
  return diameter;
}

}  // namespace

double meshDiameter(const Mesh& mesh) { return diameterOf(mesh.vertices, usedVertices(mesh)); }

double pointsDiameter(const std::vector<Eigen::Vector3f>& points) {
  return points.empty() ? 0.0 : diameterOf(points, std::vector<bool>(points.size(), true));
}

Bounds pointsBounds(const std::vector<Eigen::Vector3f>& points) {
  const float inf = std::numeric_limits<float>::infinity();
  Bounds b{Eigen::Vector3f::Constant(inf), Eigen::Vector3f::Constant(-inf)};
  for (const auto& p : points) {
    b.min = b.min.cwiseMin(p);
    b.max = b.max.cwiseMax(p);
  }
  return b;
}

Mesh scaledMesh(const Mesh& mesh, double factor) {
  Eigen::Matrix4d scaling = Eigen::Matrix4d::Identity();
  scaling.topLeftCorner<3, 3>() *= factor;
  return transformedMesh(mesh, scaling);
}

Mesh transformedMesh(const Mesh& mesh, const Eigen::Matrix4d& pose) {
  Mesh out = mesh;
  const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
  // The arithmetic runs in double and each coordinate is rounded to float once, at the end.
  for (auto& v : out.vertices) v = (r * v.cast<double>() + t).cast<float>();
  return out;
}

std::size_t appendMesh(Mesh& into, const Mesh& other) {
  // Taken before the insert, as it is the shift for the indices of `other`: with 8 vertices
  // already in `into`, a triangle {0, 1, 2} becomes {8, 9, 10}. `other` must be a different
  // object, since a vector cannot insert a range of itself.
  const auto offset = static_cast<std::uint32_t>(into.vertices.size());
  const std::size_t first = into.triangles.size();
  into.vertices.insert(into.vertices.end(), other.vertices.begin(), other.vertices.end());
  for (const auto& t : other.triangles) into.triangles.push_back({t[0] + offset, t[1] + offset, t[2] + offset});
  return first;
}

Eigen::Vector3d triangleNormal(const Mesh& mesh, std::size_t triangle) {
  const auto& t = mesh.triangles[triangle];
  const Eigen::Vector3d a = mesh.vertices[t[0]].cast<double>();
  // Seen from the side the normal points to, the corners run counterclockwise; swapping two of
  // them reverses it.
  return (mesh.vertices[t[1]].cast<double>() - a).cross(mesh.vertices[t[2]].cast<double>() - a).normalized();
}
