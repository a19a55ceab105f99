// Test-only: prints where the pointer of an X display is, as "X Y".
// usage: glimra_x_pointer :DISPLAY
#include <X11/Xlib.h>

#include <cstdio>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (!d) return 1;
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::printf("%d %d\n", rx, ry);
  XCloseDisplay(d);
  return 0;
}
