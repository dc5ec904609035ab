#include "viewer/scene_viewer.h"

#include <iostream>

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkLogger.h>
#include <vtkPNGWriter.h>
#include <vtkRenderWindow.h>
#include <vtkSmartPointer.h>
#include <vtkWindowToImageFilter.h>

#include "io/atomic_file.h"
#include "viewer/display_check.h"
#include "viewer/event_loop.h"
#include "viewer/scene_content.h"

namespace {

const char* const kWindowName = "Correspondence Grouping";

// A fixed size makes pictures of the same run the same whatever screen the
// display has; off-screen buffers are not limited by that screen either.
constexpr int kSnapshotWidth = 1024;
constexpr int kSnapshotHeight = 768;

// Notices about the picture are problems, not part of the report: standard
// output keeps only the report, whatever happens to the window.
const char* const kNoDisplayForSnapshot =
    "rendering needs a graphical display (DISPLAY is not set or cannot be opened);"
    " run under a virtual one, e.g. xvfb-run -a";

void refuseSnapshot(const std::string& path, const std::string& why) {
  std::cerr << "viewmatch: --snapshot " << path << ": " << why << std::endl;
}

// The user asked for a file: not getting it is a failure (255), unlike a
// missing window, whose run has already delivered its whole report.
int writeSnapshot(const DisplayInput& input) {
  const std::string& path = input.options.snapshot_filename;
  const DisplayConnection display;
  if (!display.usable()) {
    refuseSnapshot(path, kNoDisplayForSnapshot);
    return 255;
  }
  // No interactor: nothing waits for the user, and without one no window is
  // ever mapped on the display.
  pcl::visualization::PCLVisualizer viewer(kWindowName, false);
  drawResults(viewer, input);
  viewer.setShowFPS(false);  // a frame rate says nothing about the result
  placeCamera(viewer, *input.scene);
  vtkRenderWindow* window = viewer.getRenderWindow();
  window->SetOffScreenRendering(1);
  // Every pixel one drawn colour: a picture of colours that mean something
  // (each object's, each extra's) has no blends of neighbouring colours.
  window->SetMultiSamples(0);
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
    refuseSnapshot(path, why);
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
    std::cerr << "viewmatch: cannot open the result window: no graphical display available"
                 " (DISPLAY is not set or cannot be opened)"
              << std::endl;
    return 0;
  }
  pcl::visualization::PCLVisualizer viewer(kWindowName, true);
  drawResults(viewer, input);
  placeCamera(viewer, *input.scene);
  runUntilClosed(viewer);
  return 0;
}

bool snapshotCanBeWritten(const std::string& path) {
  std::string why;
  if (!canWriteFile(path, &why)) {
    refuseSnapshot(path, why);
    return false;
  }
  const DisplayConnection display;
  if (!display.usable()) {
    refuseSnapshot(path, kNoDisplayForSnapshot);
    return false;
  }
  return true;
}
