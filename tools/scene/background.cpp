/*
 * Places meshes on the largest plane of a recorded depth frame and renders them into it.
 * readBackgroundFrame comes first: it fills the camera, the per-pixel points and the plane.
 * placeOnFramePlane then gives each object its pose, which mergeIntoFrame needs to cast one ray
 * per pixel and choose between object and frame. Points are in the camera's frame, with the camera
 * at the origin and z ahead, and images are row-major, pixel (u, v) at v * width + u.
 */
#include "background.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "io/pcd_loading.h"

#include "common/ray_caster.h"
#include "common/structured_light.h"

namespace {

// Marks a pixel that has no point; finitePoint is the matching test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finitePoint(const Eigen::Vector3d& p) { return p.allFinite(); }

// u = a * x / z + b by least squares over the pixels (index -> (pixel coordinate, ratio)).
bool fitLine(const std::vector<std::pair<double, double>>& samples, double& a, double& b, double& rms) {
  const double n = static_cast<double>(samples.size());
  if (samples.size() < 100) return false;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) sx += s.second, sy += s.first, sxx += s.second * s.second, sxy += s.second * s.first;
  // Zero when all ratios are equal, which leaves the slope undetermined. Leaving the minimum count
  // aside, pixel 100 at ratio -0.1 and pixel 300 at 0.1 give a = 1000 and b = 200.
  const double det = n * sxx - sx * sx;
  if (!(std::abs(det) > 0)) return false;
  a = (n * sxy - sx * sy) / det;
  b = (sy - a * sx) / n;
  double e = 0;
  for (const auto& s : samples) e += std::pow(a * s.second + b - s.first, 2);
  // The misfit is in pixels, the unit of the limit readBackgroundFrame sets on it.
  rms = std::sqrt(e / n);
  return std::isfinite(a) && std::isfinite(b);
}

}  // namespace

// Of unit length, so a distance along the ray times the direction's z is the depth.
Eigen::Vector3d BackgroundFrame::rayDirection(double u, double v) const {
  return Eigen::Vector3d((u - cx) / fx, (v - cy) / fy, 1.0).normalized();
}

bool BackgroundFrame::pixelOf(const Eigen::Vector3d& p, int& u, int& v) const {
  if (!(p.z() > 0)) return false;
  const double fu = fx * p.x() / p.z() + cx, fv = fy * p.y() / p.z() + cy;
  // Pixel centres lie on whole numbers, so an image 640 wide spans -0.5 to 639.5. Testing before
  // rounding keeps the result within the image: 639.4 becomes 639, and 639.6 is refused. NaN fails
  // the test too.
  if (!(fu > -0.5 && fv > -0.5 && fu < width - 0.5 && fv < height - 0.5)) return false;
  u = static_cast<int>(std::lround(fu)), v = static_cast<int>(std::lround(fv));
  return true;
}

// With six camera values (fx, fy, cx, cy, width, height) any list of points will do; without them
// the cloud must be organised and the camera is fitted to it. Both ways end in the same plane
// search. `frame` may be partly filled when this returns false.
bool readBackgroundFrame(const std::string& path, const std::vector<double>& camera, std::uint64_t seed,
                         BackgroundFrame& frame, std::string* why) {
  const auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  pcl::PointCloud<pcl::PointXYZ> cloud;
  std::string unread;
  if (!loadPcdFile(path, cloud, &unread)) return fail("cannot read the frame " + path + ": " + unread);
  if (camera.size() == 6) {
    // A list of points in the camera's frame, laid on their pixels.
    frame.fx = camera[0], frame.fy = camera[1], frame.cx = camera[2], frame.cy = camera[3];
    frame.width = static_cast<int>(camera[4]), frame.height = static_cast<int>(camera[5]);
    frame.points.assign(static_cast<std::size_t>(frame.width) * frame.height, Eigen::Vector3d::Constant(kNaN));
    for (const auto& q : cloud) {
      const Eigen::Vector3d p = q.getVector3fMap().cast<double>();
      int u, v;
      if (!finitePoint(p) || !frame.pixelOf(p, u, v)) continue;
      Eigen::Vector3d& at = frame.points[static_cast<std::size_t>(v) * frame.width + u];
      // When several points fall on one pixel the nearest stays. The finiteness test is needed
      // because any comparison with the initial NaN is false.
      if (!finitePoint(at) || p.z() < at.z()) at = p;
    }
  } else if (cloud.height < 2 || cloud.width < 2 || cloud.size() != static_cast<std::size_t>(cloud.width) * cloud.height) {
    return fail(path + " is not an organised frame (width x height points, one per pixel): give its camera");
  } else {
  frame.width = static_cast<int>(cloud.width);
  frame.height = static_cast<int>(cloud.height);
  const Eigen::Quaterniond orientation = cloud.sensor_orientation_.cast<double>();
  const Eigen::Vector3d origin = cloud.sensor_origin_.head<3>().cast<double>();
  // The stored orientation turns sensor axes into cloud axes, so its transpose goes the other way.
  // Normalising first keeps the matrix a pure rotation.
  Eigen::Matrix3d to_camera = orientation.normalized().toRotationMatrix().transpose();
  // Some writers state a viewer's orientation, not the sensor's, for points
  // already in the camera's frame: then the stated one puts most of them
  // behind the camera, and the points are taken as they are.
  std::size_t ahead = 0, finite_points = 0;
  for (const auto& q : cloud) {
    const Eigen::Vector3d p = q.getVector3fMap().cast<double>();
    if (!finitePoint(p)) continue;
    ++finite_points;
    ahead += (to_camera * (p - origin)).z() > 0;
  }
  // With 100 finite points and 40 of them ahead, 80 < 100 and the stated orientation is dropped.
  if (2 * ahead < finite_points) to_camera.setIdentity();
  frame.points.assign(cloud.size(), Eigen::Vector3d::Constant(kNaN));
  std::vector<std::pair<double, double>> along_u, along_v;
  for (int v = 0; v < frame.height; ++v)
    for (int u = 0; u < frame.width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * frame.width + u;
      const Eigen::Vector3d p = cloud[i].getVector3fMap().cast<double>();
      if (!finitePoint(p)) continue;
      const Eigen::Vector3d c = to_camera * (p - origin);
      // Points at or behind the camera plane keep their NaN and take no part in the fit.
      if (!(c.z() > 0)) continue;
      frame.points[i] = c;
      // A pinhole camera has u = fx * (x / z) + cx, so a straight line through these pairs gives
      // the camera.
      along_u.emplace_back(u, c.x() / c.z());
      along_v.emplace_back(v, c.y() / c.z());
    }
  double rms_u = 0, rms_v = 0;
  if (!fitLine(along_u, frame.fx, frame.cx, rms_u) || !fitLine(along_v, frame.fy, frame.cy, rms_v) ||
      !(frame.fx > 0 && frame.fy > 0))
    return fail(path + ": too few points to find the camera");
  if (rms_u > 1.0 || rms_v > 1.0)
    return fail(path + ": its points are not a pinhole camera's pixels (they miss their pixels by " +
                std::to_string(std::max(rms_u, rms_v)) + " pixels)");
  }

  // The largest plane: RANSAC over triples of points, the tolerance a
  // hundredth of the median depth (1 cm at 1 m, a few depth steps of a
  // structured-light sensor).
  std::vector<std::size_t> valid;
  std::vector<double> depths;
  for (std::size_t i = 0; i < frame.points.size(); ++i)
    if (finitePoint(frame.points[i])) valid.push_back(i), depths.push_back(frame.points[i].z());
  std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
  const double tolerance = 0.01 * depths[depths.size() / 2];
  Random random(seed);
  std::size_t best_count = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    // The modulo keeps the index in range even if the product were to reach the size.
    const auto pick = [&]() { return frame.points[valid[static_cast<std::size_t>(random.uniform() * valid.size()) % valid.size()]]; };
    const Eigen::Vector3d a = pick(), b = pick(), c = pick();
    Eigen::Vector3d n = (b - a).cross(c - a);
    // Three points on one line, or a point drawn twice, span no plane.
    if (!(n.norm() > 0)) continue;
    n.normalize();
    // The plane is n.p + d = 0, and a d of at least 0 puts the camera on the side the normal
    // points to. For a wall 1 m ahead, n = (0, 0, 1) gives d = -1 and is turned into n = (0, 0,
    // -1), d = 1.
    double d = -n.dot(a);
    if (d < 0) n = -n, d = -d;  // towards the camera at the origin
    std::size_t count = 0;
    // Every seventh point is enough to rank the candidates; the winner is tested against all
    // points below.
    for (std::size_t k = 0; k < valid.size(); k += 7) count += std::abs(n.dot(frame.points[valid[k]]) + d) <= tolerance;
    if (count > best_count) best_count = count, frame.normal = n, frame.offset = d;
  }
  frame.on_plane.assign(frame.points.size(), 0);
  std::size_t on = 0;
  for (const std::size_t i : valid)
    if (std::abs(frame.normal.dot(frame.points[i]) + frame.offset) <= tolerance) frame.on_plane[i] = 1, ++on;
  if (on < valid.size() / 10) return fail(path + ": no plane holds a tenth of the frame's points");
  return true;
}

// Needs a frame that readBackgroundFrame has accepted. Objects are placed in list order and never
// moved again, so early ones take room from later ones; on failure those already placed keep their
// new poses.
bool placeOnFramePlane(const BackgroundFrame& frame, std::vector<FrameObject>& objects, double gap, Random& random,
                       std::string* why) {
  // The plane's frame: z along its normal, x along the camera's x laid on it.
  const Eigen::Vector3d z = frame.normal;
  Eigen::Vector3d x = Eigen::Vector3d::UnitX() - z * z.x();
  // When the normal runs along the camera's x, almost nothing of x is left on the plane, so y is
  // used instead.
  if (!(x.norm() > 1e-6)) x = Eigen::Vector3d::UnitY() - z * z.y();
  x.normalize();
  // This order makes the axes right-handed, so R is a rotation and not a mirror image.
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d R;
  R << x, y, z;
  std::vector<std::size_t> plane_pixels;
  for (std::size_t i = 0; i < frame.on_plane.size(); ++i)
    if (frame.on_plane[i]) plane_pixels.push_back(i);
  // Is the plane seen, free, at this camera-frame point?
  const auto free = [&](const Eigen::Vector3d& p) {
    int u, v;
    // Looks only at the recorded frame; objects placed earlier are kept apart by the distance test
    // on their centres.
    return frame.pixelOf(p, u, v) && frame.on_plane[static_cast<std::size_t>(v) * frame.width + u];
  };
  std::vector<Eigen::Vector3d> centres;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    FrameObject& o = objects[k];
    // Its height above the plane: the whole object must be in view.
    double height = 0;
    for (const auto& vertex : o.mesh->vertices)
      height = std::max(height, (o.resting.topLeftCorner<3, 3>() * vertex.cast<double>() + o.resting.topRightCorner<3, 1>()).z());
    bool placed = false;
    for (int attempt = 0; attempt < 20000 && !placed; ++attempt) {
      const std::size_t pixel = plane_pixels[static_cast<std::size_t>(random.uniform() * plane_pixels.size()) %
                                             plane_pixels.size()];
      // The point on the plane under that pixel.
      const Eigen::Vector3d seen = frame.points[pixel];
      // Removes the recorded point's signed distance from the plane. With n = (0, 0, -1), offset 1
      // and a point at z = 1.004 the distance is -0.004, and the centre lands at z = 1.
      const Eigen::Vector3d c = seen - (frame.normal.dot(seen) + frame.offset) * frame.normal;
      // The plane under its centre and round its footprint (a pixel or two
      // without a return may fall on the circle), and all of it in view.
      bool ok = free(c);
      int u, v, missing = 0;
      for (int s = 0; s < 16 && ok; ++s) {
        const double a = 2 * M_PI * s / 16;
        const Eigen::Vector3d around = c + o.footprint * (std::cos(a) * x + std::sin(a) * y);
        missing += !free(around);
        // Each point of the circle must be inside the image both on the plane and raised by the
        // height, so the top of the object is in view as well.
        ok = missing <= 2 && frame.pixelOf(around, u, v) && frame.pixelOf(around + height * z, u, v);
      }
      for (std::size_t j = 0; j < centres.size() && ok; ++j)
        ok = (c - centres[j]).norm() >= o.footprint + objects[j].footprint + gap;
      if (!ok) continue;
      Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
      T.topLeftCorner<3, 3>() = R;
      T.topRightCorner<3, 1>() = c;
      // Read from right to left: the mesh is first set in its resting pose on z = 0, then carried
      // to the chosen spot on the plane.
      o.T_camera_mesh = T * o.resting;
      centres.push_back(c);
      placed = true;
    }
    if (!placed) {
      if (why) *why = "cannot place object " + std::to_string(k + 1) + " on a free part of the frame's plane";
      return false;
    }
  }
  return true;
}

// Objects need their T_camera_mesh set. Their counters are only added to, never reset: `alone`
// counts pixels hit with nothing else in the scene, `seen` those still won against frame and other
// objects, and `points` those that reach the output after losses.
pcl::PointCloud<pcl::PointXYZ>::Ptr mergeIntoFrame(const BackgroundFrame& frame, std::vector<FrameObject>& objects,
                                                   bool structured_light, double noise, double dropout, Random& random) {
  const std::size_t pixels = frame.points.size();
  const double inf = std::numeric_limits<double>::infinity();
  // Each object alone, then all together: the nearest surface per pixel.
  Mesh world;
  std::vector<std::size_t> first_triangle;
  double far = 0;
  for (const Eigen::Vector3d& p : frame.points)
    if (finitePoint(p)) far = std::max(far, p.norm());
  // Reaches well past the farthest recorded point, and stays positive for a frame without points.
  const double max_range = 4 * far + 1;
  for (FrameObject& o : objects) {
    const Mesh placed = transformedMesh(*o.mesh, o.T_camera_mesh);
    const RayCaster alone(placed);
    RayHit hit;
    for (int v = 0; v < frame.height; ++v)
      for (int u = 0; u < frame.width; ++u)
        if (alone.cast(Eigen::Vector3d::Zero(), frame.rayDirection(u, v), max_range, hit)) ++o.alone;
    first_triangle.push_back(appendMesh(world, placed));
  }
  const RayCaster caster(world);
  std::vector<double> object_range(pixels, inf), depth(pixels, 0.0);
  std::vector<int> owner(pixels, -1);
  std::vector<Eigen::Vector3d> normal(pixels, Eigen::Vector3d::Zero());
  for (int v = 0; v < frame.height; ++v)
    for (int u = 0; u < frame.width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * frame.width + u;
      const Eigen::Vector3d dir = frame.rayDirection(u, v);
      RayHit hit;
      // Compared as distance along the ray, like hit.range, and not as depth. An empty pixel
      // counts as infinitely far, so an object there wins.
      const double real = finitePoint(frame.points[i]) ? frame.points[i].norm() : inf;
      if (caster.cast(Eigen::Vector3d::Zero(), dir, max_range, hit) && hit.range < real) {
        object_range[i] = hit.range;
        int who = 0;
        // Start indices rise with k, so the last one not above the hit is the owner: with starts
        // 0, 100 and 250, triangle 120 belongs to object 1.
        for (std::size_t k = 0; k < first_triangle.size(); ++k)
          if (hit.triangle >= first_triangle[k]) who = static_cast<int>(k);
        owner[i] = who;
        ++objects[static_cast<std::size_t>(who)].seen;
        normal[i] = triangleNormal(world, hit.triangle);
        // Converted to z, because the sensor model and the frame's points in the same image both
        // work in depth.
        depth[i] = hit.range * dir.z();
      } else if (finitePoint(frame.points[i])) {
        depth[i] = frame.points[i].z();
      }
    }
  StructuredLight sensor;
  sensor.focal = 0.5 * (frame.fx + frame.fy);
  std::vector<bool> at_edge(pixels, false);
  // Run on the merged depth image, so the outlines of the new objects against the frame count as
  // edges.
  if (structured_light) at_edge = sensor.edgePixels(depth, frame.width, frame.height);
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (int v = 0; v < frame.height; ++v)
    for (int u = 0; u < frame.width; ++u) {
      const std::size_t i = static_cast<std::size_t>(v) * frame.width + u;
      // Both draws for every pixel, so that the noise does not depend on the dropout.
      const double drop = random.uniform();
      const double n = random.normal();
      if (owner[i] < 0) {
        // The frame's own point, lost only where an object's edge now borders it.
        bool beside_object = false;
        for (const auto& d : {std::make_pair(1, 0), std::make_pair(-1, 0), std::make_pair(0, 1), std::make_pair(0, -1)}) {
          const int nu = u + d.first, nv = v + d.second;
          if (nu >= 0 && nv >= 0 && nu < frame.width && nv < frame.height &&
              owner[static_cast<std::size_t>(nv) * frame.width + nu] >= 0)
            beside_object = true;
        }
        // A recorded pixel has already been through a real sensor, so an edge within the frame
        // itself must not remove it again. Without structured light at_edge is all false and every
        // finite frame point stays.
        if (!finitePoint(frame.points[i]) || (beside_object && at_edge[i])) continue;
        const Eigen::Vector3d& p = frame.points[i];
        cloud->push_back(pcl::PointXYZ(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())));
        continue;
      }
      // Reached by object pixels only, so dropout never thins the recorded frame.
      if (drop < dropout) continue;
      const Eigen::Vector3d dir = frame.rayDirection(u, v);
      double range = object_range[i] + noise * n;
      if (structured_light) {
        if (at_edge[i] || !normal[i].allFinite() || sensor.grazing(normal[i], dir)) continue;
        // Starts from the clean range, not from the noisy one above, so noise enters once. The
        // sensor works in depth, hence the multiplication by dir.z() here and the division after
        // it.
        const double z = sensor.measured(object_range[i] * dir.z(), n);
        if (!(z > 0)) continue;
        range = z / dir.z();
      }
      const Eigen::Vector3d p = range * dir;
      cloud->push_back(pcl::PointXYZ(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())));
      ++objects[static_cast<std::size_t>(owner[i])].points;
    }
  // Lost pixels were skipped and not stored as NaN, so the grid is gone: the cloud is one row, and
  // dense.
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->is_dense = true;
  // The points are already in the camera's frame, so the stored sensor pose must be neutral, or a
  // reader that applies it would move them.
  cloud->sensor_origin_ = Eigen::Vector4f(0, 0, 0, 0);
  cloud->sensor_orientation_ = Eigen::Quaternionf::Identity();
  return cloud;
}
