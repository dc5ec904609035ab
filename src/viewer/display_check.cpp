#include "viewer/display_check.h"

#include <X11/Xlib.h>

DisplayConnection::DisplayConnection() {
  // XOpenDisplay(nullptr) reads DISPLAY itself: unset, malformed or pointing at
  // a server that is gone all end here as a null display.
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (display == nullptr) return;
  int opcode = 0, first_event = 0, first_error = 0;
  usable_ = XQueryExtension(display, "GLX", &opcode, &first_event, &first_error) != 0;
}

DisplayConnection::~DisplayConnection() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}
