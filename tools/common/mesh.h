#pragma once
// Triangle meshes: the type, writing (PLY), size and placement. Reading one
// from a file is common/mesh_readers/load_mesh.h.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

struct Mesh {
  std::vector<Eigen::Vector3f> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Writes a binary little-endian PLY file.
bool saveMeshPly(const std::string& path, const Mesh& mesh, std::string* why);

struct Bounds {
  Eigen::Vector3f min;
  Eigen::Vector3f max;
  Eigen::Vector3f center() const { return (min + max) / 2; }
  Eigen::Vector3f size() const { return max - min; }
};

// Bounds of the vertices used by triangles.
Bounds meshBounds(const Mesh& mesh);

// The largest distance between two vertices used by triangles. Exact up to a
// relative 1e-3: only the vertices that are extreme along one of a few hundred
// evenly spread directions are compared pairwise.
double meshDiameter(const Mesh& mesh);

// The same for a set of points (all of them): the extent of a point model.
double pointsDiameter(const std::vector<Eigen::Vector3f>& points);
Bounds pointsBounds(const std::vector<Eigen::Vector3f>& points);

// `mesh` with every vertex moved by `pose` (a rigid 4x4 transform; any linear
// part works, see scaledMesh).
Mesh transformedMesh(const Mesh& mesh, const Eigen::Matrix4d& pose);

// `mesh` with every vertex multiplied by `factor` (about the origin: the mesh's
// frame stays its frame, in another unit).
Mesh scaledMesh(const Mesh& mesh, double factor);

// Appends `other` to `into`; returns the index of `other`'s first triangle in `into`.
std::size_t appendMesh(Mesh& into, const Mesh& other);

// The unit normal of one triangle (by its vertices' order); not finite for a
// degenerate triangle.
Eigen::Vector3d triangleNormal(const Mesh& mesh, std::size_t triangle);
