#include "viewer/scene_viewer.h"

#include <iostream>

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkLogger.h>
#include <vtkPNGWriter.h>
#include <vtkRenderWindow.h>
#include <vtkSmartPointer.h>
#include <vtkWindowToImageFilter.h>

#include "viewer/display_check.h"
#include "viewer/event_loop.h"
#include "viewer/scene_content.h"

namespace {

const char* const kWindowName = "Correspondence Grouping";

// A fixed size makes pictures of the same run the same whatever screen the
// display has; off-screen buffers are not limited by that screen either.
constexpr int kSnapshotWidth = 1024;
constexpr int kSnapshotHeight = 768;

// The user asked for a file: not getting it is a failure (255), unlike a
// missing window, whose run has already delivered its whole report.
int writeSnapshot(const DisplayInput& input) {
  const DisplayConnection display;
  if (!display.usable()) {
    std::cout << "Cannot write the snapshot " << input.options.snapshot_filename
              << ": rendering needs a graphical display (DISPLAY is not set or cannot be opened);"
                 " run under a virtual one, e.g. xvfb-run -a."
              << std::endl;
    return 255;
  }
  // No interactor: nothing waits for the user, and without one no window is
  // ever mapped on the display.
  pcl::visualization::PCLVisualizer viewer(kWindowName, false);
  drawResults(viewer, input);
  vtkRenderWindow* window = viewer.getRenderWindow();
  window->SetOffScreenRendering(1);
  window->SetSize(kSnapshotWidth, kSnapshotHeight);
  window->Render();

  vtkSmartPointer<vtkWindowToImageFilter> grabber = vtkSmartPointer<vtkWindowToImageFilter>::New();
  grabber->SetInput(window);
  grabber->SetInputBufferTypeToRGB();
  grabber->ReadFrontBufferOff();
  grabber->Update();
  vtkSmartPointer<vtkPNGWriter> writer = vtkSmartPointer<vtkPNGWriter>::New();
  writer->SetFileName(input.options.snapshot_filename.c_str());
  writer->SetInputConnection(grabber->GetOutputPort());
  writer->Write();
  if (writer->GetErrorCode() != 0) {
    std::cout << "Cannot write the snapshot " << input.options.snapshot_filename << "." << std::endl;
    return 255;
  }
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
  runUntilClosed(viewer);
  return 0;
}
