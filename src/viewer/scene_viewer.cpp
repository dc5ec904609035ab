#include "viewer/scene_viewer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include <pcl/common/common.h>

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkLogger.h>
#include <vtkPNGWriter.h>
#include <vtkRenderWindow.h>
#include <vtkSmartPointer.h>
#include <vtkWindowToImageFilter.h>

#include "pipeline/finite.h"
#include "pipeline/atomic_file.h"
#include "viewer/display_check.h"
#include "viewer/event_loop.h"
#include "viewer/scene_content.h"

namespace {

const char* const kWindowName = "Correspondence Grouping";

// A fixed size makes pictures of the same run the same whatever screen the
// display has; off-screen buffers are not limited by that screen either.
constexpr int kSnapshotWidth = 1024;
constexpr int kSnapshotHeight = 768;

// The camera looks at the middle of the scene's bounding box from where the
// scene's sensor was, with the sensor's up (its -y: depth images put y down),
// and far enough back that the box's bounding sphere fills the view: the scene
// is the picture, whatever the instances or the axes markers add around it.
void frameScene(pcl::visualization::PCLVisualizer& viewer, const pcl::PointCloud<pcl::PointXYZ>& scene) {
  std::vector<int> finite;
  for (std::size_t k = 0; k < scene.size(); ++k)
    if (viewmatch::isFinitePoint(scene[k])) finite.push_back(static_cast<int>(k));
  if (finite.empty()) return;
  Eigen::Vector4f lo, hi;
  pcl::getMinMax3D(scene, finite, lo, hi);
  // Drawn in the sensor's frame, as drawResults draws the scene.
  Eigen::Affine3f sensor = Eigen::Affine3f::Identity();
  sensor.linear() = scene.sensor_orientation_.toRotationMatrix();
  sensor.translation() = scene.sensor_origin_.head<3>();
  const Eigen::Vector3f centre = sensor * (0.5f * (lo + hi)).head<3>().eval();
  const float radius = std::max(0.5f * (hi - lo).head<3>().norm(), 1e-6f);
  Eigen::Vector3f eye = sensor.translation();
  Eigen::Vector3f direction = centre - eye;
  if (direction.norm() < 1e-6f * radius) direction = sensor.linear() * Eigen::Vector3f::UnitZ();
  direction.normalize();
  Eigen::Vector3f up = sensor.linear() * -Eigen::Vector3f::UnitY();
  if (std::fabs(up.dot(direction)) > 0.99f) up = direction.unitOrthogonal();
  // VTK's default view angle is 30 degrees: a sphere of `radius` just fits at
  // radius / sin(15 deg). A box fills less of its sphere, and a wide image has
  // room to the sides: a little closer still keeps the whole scene in view.
  const float distance = 0.8f * radius / std::sin(15.0f * static_cast<float>(M_PI) / 180.0f);
  eye = centre - distance * direction;
  viewer.setCameraPosition(eye.x(), eye.y(), eye.z(), centre.x(), centre.y(), centre.z(), up.x(), up.y(), up.z());
  viewer.setCameraClipDistances(std::max(1e-6f, distance - 2 * radius), distance + 4 * radius);
}

const char* const kNoDisplayForSnapshot =
    ": rendering needs a graphical display (DISPLAY is not set or cannot be opened);"
    " run under a virtual one, e.g. xvfb-run -a.";

// The user asked for a file: not getting it is a failure (255), unlike a
// missing window, whose run has already delivered its whole report.
int writeSnapshot(const DisplayInput& input) {
  const std::string& path = input.options.snapshot_filename;
  const DisplayConnection display;
  if (!display.usable()) {
    std::cout << "Cannot write the snapshot " << path << kNoDisplayForSnapshot << std::endl;
    return 255;
  }
  // No interactor: nothing waits for the user, and without one no window is
  // ever mapped on the display.
  pcl::visualization::PCLVisualizer viewer(kWindowName, false);
  drawResults(viewer, input);
  viewer.setShowFPS(false);  // a frame rate says nothing about the result
  frameScene(viewer, *input.scene);
  vtkRenderWindow* window = viewer.getRenderWindow();
  window->SetOffScreenRendering(1);
  window->SetSize(kSnapshotWidth, kSnapshotHeight);
  window->Render();

  vtkSmartPointer<vtkWindowToImageFilter> grabber = vtkSmartPointer<vtkWindowToImageFilter>::New();
  grabber->SetInput(window);
  grabber->SetInputBufferTypeToRGB();
  grabber->ReadFrontBufferOff();
  grabber->Update();
  std::string why;
  const bool written = writeFileAtomically(
      path,
      [&grabber](const std::string& temporary) {
        vtkSmartPointer<vtkPNGWriter> writer = vtkSmartPointer<vtkPNGWriter>::New();
        writer->SetFileName(temporary.c_str());
        writer->SetInputConnection(grabber->GetOutputPort());
        writer->Write();
        return writer->GetErrorCode() == 0;
      },
      &why);
  if (!written) {
    std::cout << "Cannot write the snapshot " << path << "." << std::endl;
    std::cerr << "viewmatch: --snapshot: " << why << std::endl;
    return 255;
  }
  std::cerr << "viewmatch: wrote the snapshot " << path << std::endl;
  return 0;
}

}  // namespace

int showResults(const DisplayInput& input) {
  // PCL 1.13 drives VTK 9.1 through shader calls VTK has deprecated, and VTK
  // warns about each of them on every window; its errors still get through.
  vtkLogger::SetStderrVerbosity(vtkLogger::VERBOSITY_ERROR);
  if (!input.options.snapshot_filename.empty()) return writeSnapshot(input);
  const DisplayConnection display;
  if (!display.usable()) {
    std::cout << "Cannot open the result window: no graphical display available"
                 " (DISPLAY is not set or cannot be opened)."
              << std::endl;
    return 0;
  }
  pcl::visualization::PCLVisualizer viewer(kWindowName, true);
  drawResults(viewer, input);
  frameScene(viewer, *input.scene);
  runUntilClosed(viewer);
  return 0;
}

bool snapshotCanBeWritten(const std::string& path) {
  std::string why;
  if (!canWriteFile(path, &why)) {
    std::cerr << "viewmatch: --snapshot " << path << ": " << why << std::endl;
    return false;
  }
  const DisplayConnection display;
  if (!display.usable()) {
    std::cout << "Cannot write the snapshot " << path << kNoDisplayForSnapshot << std::endl;
    return false;
  }
  return true;
}
