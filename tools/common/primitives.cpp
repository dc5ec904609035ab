/*
 * Generates closed triangle meshes of simple solids, directly or from a text description. The box
 * is written out corner by corner, while the round shapes sweep a profile around z into rows of
 * vertices and close open ends with fans. With positive sizes, the corner orders wind the
 * triangles counterclockwise seen from outside, so their normals point outward.
 */
#include "common/primitives.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using Index = std::uint32_t;

// Splits along the a-c diagonal. Both halves keep the quad's winding, so the corners must come in
// order around its outline.
void addQuad(Mesh& m, Index a, Index b, Index c, Index d) {
  m.triangles.push_back({a, b, c});
  m.triangles.push_back({a, c, d});
}

// A surface of revolution around z from a profile (radius, height) sampled on a
// closed or open grid; `segments` steps around.
Mesh revolve(const std::vector<std::pair<double, double>>& profile, int segments, bool close_profile) {
  Mesh m;
  const int rows = static_cast<int>(profile.size());
  for (const auto& p : profile) {
    for (int s = 0; s < segments; ++s) {
      const double a = 2 * M_PI * s / segments;
      // Row r starts at index r * segments; the callers rely on this to find the rings they cap.
      m.vertices.emplace_back(static_cast<float>(p.first * std::cos(a)), static_cast<float>(p.first * std::sin(a)),
                              static_cast<float>(p.second));
    }
  }
  // A closed profile also joins its last row to row 0; an open one stops a row short and leaves
  // two boundary rings.
  const int last_row = close_profile ? rows : rows - 1;
  for (int r = 0; r < last_row; ++r) {
    const int r2 = (r + 1) % rows;
    for (int s = 0; s < segments; ++s) {
      const int s2 = (s + 1) % segments;
      // This order faces outward when the profile runs counterclockwise in the (radius, height)
      // plane, such as upward along an outer wall.
      addQuad(m, static_cast<Index>(r * segments + s), static_cast<Index>(r * segments + s2),
              static_cast<Index>(r2 * segments + s2), static_cast<Index>(r2 * segments + s));
    }
  }
  return m;
}

// Closes the ring of vertices `first`..`first + segments - 1` with a fan around a
// new centre vertex.
void capRing(Mesh& m, Index first, int segments, const Eigen::Vector3f& centre, bool flip) {
  const auto c = static_cast<Index>(m.vertices.size());
  m.vertices.push_back(centre);
  for (int s = 0; s < segments; ++s) {
    const Index a = first + static_cast<Index>(s);
    const Index b = first + static_cast<Index>((s + 1) % segments);
    // Seen from +z the ring runs counterclockwise, so c, a, b faces up; a bottom cap needs the
    // reverse.
    if (flip) {
      m.triangles.push_back({c, b, a});
    } else {
      m.triangles.push_back({c, a, b});
    }
  }
}

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

Mesh makeBox(double sx, double sy, double sz) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of i choose the +x, +y and +z side: corner 5 (binary 101) lies at +x, -y,
    // +z.
    m.vertices.emplace_back(static_cast<float>((i & 1 ? 0.5 : -0.5) * sx), static_cast<float>((i & 2 ? 0.5 : -0.5) * sy),
                            static_cast<float>((i & 4 ? 0.5 : -0.5) * sz));
  }
  addQuad(m, 0, 2, 3, 1);  // z-
  addQuad(m, 4, 5, 7, 6);  // z+
  addQuad(m, 0, 1, 5, 4);  // y-
  addQuad(m, 2, 6, 7, 3);  // y+
  addQuad(m, 0, 4, 6, 2);  // x-
  addQuad(m, 1, 3, 7, 5);  // x+
  return m;
}

Mesh makeCylinder(double r, double h, int segments) {
  Mesh m = revolve({{r, -h / 2}, {r, h / 2}}, segments, false);
  capRing(m, 0, segments, Eigen::Vector3f(0, 0, static_cast<float>(-h / 2)), true);
  capRing(m, static_cast<Index>(segments), segments, Eigen::Vector3f(0, 0, static_cast<float>(h / 2)), false);
  return m;
}

Mesh makeSphere(double r, int segments) {
  std::vector<std::pair<double, double>> profile;
  const int rings = segments / 2;
  // The poles are left out, since a row of radius 0 would stack its vertices on one spot; capRing
  // adds each as a single vertex. With 48 segments, rings is 24 and the rows are 0 to 22, so the
  // top one starts at 22 * 48 = 1056. At least 4 segments are needed for a row to exist.
  for (int k = 1; k < rings; ++k) {
    const double a = M_PI * k / rings;
    profile.emplace_back(r * std::sin(a), -r * std::cos(a));
  }
  Mesh m = revolve(profile, segments, false);
  capRing(m, 0, segments, Eigen::Vector3f(0, 0, static_cast<float>(-r)), true);
  capRing(m, static_cast<Index>((rings - 2) * segments), segments, Eigen::Vector3f(0, 0, static_cast<float>(r)), false);
  return m;
}

Mesh makeTorus(double big_r, double small_r, int segments) {
  std::vector<std::pair<double, double>> profile;
  const int around = std::max(8, segments / 2);
  for (int k = 0; k < around; ++k) {
    const double a = 2 * M_PI * k / around;
    profile.emplace_back(big_r + small_r * std::cos(a), small_r * std::sin(a));
  }
  return revolve(profile, segments, true);
}

bool makePrimitive(const std::string& shape, Mesh& mesh, std::string* why) {
  const auto colon = shape.find(':');
  const std::string kind = shape.substr(0, colon);
  std::vector<double> values;
  if (colon != std::string::npos) {
    std::stringstream in(shape.substr(colon + 1));
    std::string item;
    while (std::getline(in, item, ',')) {
      char* end = nullptr;
      const double v = std::strtod(item.c_str(), &end);
      // strtod stops at the first character it cannot use, so "2mm" fails the end test; !(v > 0)
      // also rejects NaN.
      if (item.empty() || *end != '\0' || !(v > 0) || !std::isfinite(v)) {
        return fail(why, "'" + item + "' is not a positive size in the shape '" + shape + "'");
      }
      values.push_back(v);
    }
  }
  const auto want = [&](std::size_t n, const char* form) {
    if (values.size() == n) return true;
    return fail(why, std::string("the shape '") + shape + "' needs the form " + form);
  };
  // The size count is checked before values is indexed, and mesh stays untouched on failure.
  if (kind == "box") {
    if (!want(3, "box:SX,SY,SZ")) return false;
    mesh = makeBox(values[0], values[1], values[2]);
  } else if (kind == "cylinder") {
    if (!want(2, "cylinder:R,H")) return false;
    mesh = makeCylinder(values[0], values[1]);
  } else if (kind == "sphere") {
    if (!want(1, "sphere:R")) return false;
    mesh = makeSphere(values[0]);
  } else if (kind == "torus") {
    if (!want(2, "torus:R,r")) return false;
    mesh = makeTorus(values[0], values[1]);
  } else {
    return fail(why, "unknown built-in shape '" + kind + "' (box, cylinder, sphere and torus are known)");
  }
  return true;
}
