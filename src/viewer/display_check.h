#pragma once
// Whether a window can be opened at all, asked before any VTK window exists.

// A connection to the X display named by DISPLAY.
//
// VTK's X back-end aborts the whole process (inside PCLVisualizer's
// constructor, uncatchable) when it cannot open the display, so a display is
// tried here first. The connection is then held while the viewer exists: an X
// server such as xvfb-run's resets itself when its last client disconnects and
// refuses connections meanwhile, so closing this one right away could make
// VTK's own connection, a moment later, fail and abort.
class DisplayConnection {
 public:
  DisplayConnection();
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  // True when the display could be opened and offers GLX, which VTK needs too.
  bool usable() const { return usable_; }

 private:
  void* display_ = nullptr;  // an Xlib Display*; Xlib's macros stay out of other files
  bool usable_ = false;
};
