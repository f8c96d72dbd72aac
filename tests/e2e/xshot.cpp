// xshot: writes what an X display shows to standard output as one binary
// PPM image (P6, 8 bits a channel). The end-to-end harness photographs a
// program this way: WebKit's own WebDriver screenshot waits for a
// compositing pass, which a page drawn without compositing never makes.
//
// usage: DISPLAY=:N xshot > screen.ppm
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("xshot: cannot open the display\n", stderr);
    return 1;
  }
  const Window root = XDefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fputs("xshot: the display cannot be read\n", stderr);
    XCloseDisplay(display);
    return 1;
  }
  const std::string header =
      "P6\n" + std::to_string(image->width) + " " + std::to_string(image->height) + "\n255\n";
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<unsigned char>((pixel >> 16) & 0xff));
      rgb.push_back(static_cast<unsigned char>((pixel >> 8) & 0xff));
      rgb.push_back(static_cast<unsigned char>(pixel & 0xff));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  const bool written = std::fwrite(header.data(), 1, header.size(), stdout) == header.size() &&
                       std::fwrite(rgb.data(), 1, rgb.size(), stdout) == rgb.size() &&
                       std::fflush(stdout) == 0;
  return written ? 0 : 1;
}
