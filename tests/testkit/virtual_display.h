#pragma once
// A private X server for the tests that open windows: CI machines have no
// display, and tests running in parallel must not share one.

#include <sys/types.h>

#include <string>
#include <vector>

class VirtualDisplay {
 public:
  // Starts Xvfb (1024x768, 24-bit) on the first free display number; throws
  // std::runtime_error if it does not come up.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The value for DISPLAY, e.g. ":3".
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  void* held_ = nullptr;  // see the constructor
};

// An RGB picture read from a PNG file; row 0 is the top row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
  const unsigned char* at(int x, int y) const { return &rgb[3 * (static_cast<std::size_t>(y) * width + x)]; }
};

// Reads a PNG (grey, RGB or RGBA, 8 bit); an empty picture if it cannot.
Picture readPng(const std::string& path);

// The window titled `title` on the display named by DISPLAY, 0 if there is none.
unsigned long findWindow(const std::string& title);

// Asks `window` to close the way a window manager's close button does
// (WM_DELETE_WINDOW); a virtual display has no window manager to click.
void requestClose(unsigned long window);
