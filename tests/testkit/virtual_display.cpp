/*
 * Starts a private Xvfb server as a child process, reads PNG files into top-down RGB pictures, and
 * finds or closes windows by title through Xlib. The constructor learns the display number over a
 * pipe, and the destructor ends and reaps the child. findWindow and requestClose know nothing of
 * VirtualDisplay: each opens its own connection to the display that DISPLAY names, so that
 * variable must hold the server's name first.
 */
#include "testkit/virtual_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <stdexcept>

#include <vtkImageData.h>
#include <vtkPNGReader.h>
#include <vtkSmartPointer.h>
// Last: Xlib defines macros (None, Success, ...) that clash with later headers.
#include <X11/Xlib.h>

VirtualDisplay::VirtualDisplay() {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // -displayfd: Xvfb picks a free display number itself and writes it to
    // this descriptor once it accepts connections.
    ::close(ready[0]);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The write end survives execlp because pipe() does not mark its descriptors close-on-exec, so
    // its number means the same to Xvfb.
    const std::string fd = std::to_string(ready[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until its newline. The 30 s limit holds
  // for each wait. With the parent's write end closed, a child that exits early makes read return
  // 0, which ends the loop at once.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buffer[16];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  // A throwing constructor never reaches the destructor, so the child is killed and reaped here.
  if (number.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  // An X server resets when its last client leaves and refuses connections
  // until it is back; tests that open one window after another would race with
  // that. A client that stays connected keeps the server up.
  held_ = XOpenDisplay(name_.c_str());
}

VirtualDisplay::~VirtualDisplay() {
  if (held_) XCloseDisplay(static_cast<Display*>(held_));
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

Picture readPng(const std::string& path) {
  Picture picture;
  if (::access(path.c_str(), R_OK) != 0) return picture;
  vtkSmartPointer<vtkPNGReader> reader = vtkSmartPointer<vtkPNGReader>::New();
  if (!reader->CanReadFile(path.c_str())) return picture;
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkImageData* image = reader->GetOutput();
  const int* dims = image->GetDimensions();
  const int channels = image->GetNumberOfScalarComponents();
  // The copy below reads single bytes, so a 16-bit PNG gives the empty picture.
  if (image->GetScalarType() != VTK_UNSIGNED_CHAR || channels < 1) return picture;
  picture.width = dims[0];
  picture.height = dims[1];
  picture.rgb.resize(static_cast<std::size_t>(dims[0]) * dims[1] * 3);
  for (int y = 0; y < dims[1]; ++y)
    for (int x = 0; x < dims[0]; ++x) {
      // VTK's rows run bottom-up.
      const auto* in = static_cast<unsigned char*>(image->GetScalarPointer(x, dims[1] - 1 - y, 0));
      unsigned char* out = &picture.rgb[3 * (static_cast<std::size_t>(y) * dims[0] + x)];
      // Grey, with or without alpha, repeats channel 0 three times; RGBA loses its alpha.
      for (int c = 0; c < 3; ++c) out[c] = in[channels >= 3 ? c : 0];
    }
  return picture;
}

namespace {

// Depth-first search that tests a window before its children and stops at the first exact title
// match.
Window findBelow(Display* display, Window under, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return under;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &n)) {
    for (unsigned int k = 0; k < n && !found; ++k) found = findBelow(display, children[k], title);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

unsigned long findWindow(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const Window found = findBelow(display, DefaultRootWindow(display), title);
  XCloseDisplay(display);
  return found;
}

void requestClose(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  // WM_DELETE_WINDOW is a request to the client, sent as a 32-bit WM_PROTOCOLS message. With an
  // empty event mask the server delivers it to the client that created the window.
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);  // flushes the event
}
