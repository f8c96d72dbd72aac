#include "qerno/capture/x11/capture_service.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <optional>
#include <utility>

#include "qerno/capture/screen_capture.h"
#include "qerno/capture/x11/connection.h"

namespace qerno::capture::x11 {

namespace {

// Longest EDID read: the base block and three extension blocks, in 32-bit
// units as the property request counts them.
constexpr long kEdidReadUnits = 128;
constexpr int kEdidFormat = 8;

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// A shared-memory image of one size, attached to the server; kept between
// captures so a frame costs no allocation and no page faults.
class SharedImage {
 public:
  static std::expected<std::unique_ptr<SharedImage>, std::string> create(Connection& connection,
                                                                         Visual* visual, int depth,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height) {
    auto shared = std::make_unique<SharedImage>(connection);
    Display* display = connection.display();
    shared->image_.reset(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                         nullptr, &shared->segment_, width, height));
    if (!shared->image_) {
      return std::unexpected(std::string("cannot create a shared-memory image"));
    }
    const std::size_t bytes =
        static_cast<std::size_t>(shared->image_->bytes_per_line) * shared->image_->height;
    shared->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shared->segment_.shmid < 0) {
      return std::unexpected(std::string("cannot create a shared-memory segment"));
    }
    void* address = shmat(shared->segment_.shmid, nullptr, 0);
    // Removed now, so the segment goes with its last attachment whatever
    // happens to this process.
    shmctl(shared->segment_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
      return std::unexpected(std::string("cannot attach a shared-memory segment"));
    }
    shared->segment_.shmaddr = static_cast<char*>(address);
    shared->image_->data = shared->segment_.shmaddr;
    shared->segment_.readOnly = False;
    auto attached = connection.guarded([&](Display* d) { XShmAttach(d, &shared->segment_); });
    if (!attached) {
      return std::unexpected("the X server cannot share memory: " + attached.error());
    }
    shared->attached_ = true;
    return shared;
  }

  explicit SharedImage(Connection& connection) : connection_(connection) {}
  ~SharedImage() {
    if (attached_ && !connection_.lost()) {
      (void)connection_.guarded([&](Display* d) { XShmDetach(d, &segment_); });
    }
    if (image_) {
      image_->data = nullptr;  // the segment is not XDestroyImage's to free
    }
    image_.reset();
    if (segment_.shmaddr != nullptr) {
      shmdt(segment_.shmaddr);
    }
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  XImage* image() const { return image_.get(); }
  bool fits(std::uint32_t width, std::uint32_t height) const {
    return static_cast<std::uint32_t>(image_->width) == width &&
           static_cast<std::uint32_t>(image_->height) == height;
  }

 private:
  Connection& connection_;
  XShmSegmentInfo segment_{};
  ImagePtr image_;
  bool attached_ = false;
};

PlatformImage describe(const XImage& image) {
  PlatformImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.stride = static_cast<std::size_t>(image.bytes_per_line);
  out.layout.bytes_per_pixel = static_cast<std::uint32_t>(image.bits_per_pixel) / 8;
  out.layout.most_significant_first = image.byte_order == MSBFirst;
  out.layout.red_mask = static_cast<std::uint32_t>(image.red_mask);
  out.layout.green_mask = static_cast<std::uint32_t>(image.green_mask);
  out.layout.blue_mask = static_cast<std::uint32_t>(image.blue_mask);
  out.bytes = {reinterpret_cast<const std::uint8_t*>(image.data), out.stride * out.height};
  return out;
}

class X11CaptureService final : public CaptureService {
 public:
  X11CaptureService(Connection connection, bool shared_memory)
      : connection_(std::move(connection)), shared_memory_(shared_memory) {}

  ~X11CaptureService() override {
    shared_.reset();  // detaches while the connection is still open
  }

  Result<std::vector<Monitor>> list_monitors() override {
    auto listed = list_root_monitors(connection_);
    if (!listed) {
      return std::unexpected(std::move(listed.error()));
    }
    listed_ = std::move(*listed);
    origin_ = desktop_origin(listed_);
    std::vector<Monitor> handles;
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      handles.push_back(i);
    }
    return handles;
  }

  std::uint32_t identifier(Monitor monitor) override {
    return static_cast<std::uint32_t>(listed_.at(monitor).name);
  }

  Result<bool> is_primary(Monitor monitor) override { return listed_.at(monitor).primary; }

  Result<std::optional<std::string>> friendly_name(Monitor monitor) override {
    std::optional<std::string> name;
    for (const unsigned long output : listed_.at(monitor).outputs) {
      auto edid = read_edid(output);
      if (!edid) {
        return std::unexpected(std::move(edid.error()));
      }
      name = edid_monitor_name(*edid);
      if (name) {
        break;
      }
    }
    return name;
  }

  Result<std::string> device_name(Monitor monitor) override {
    const Atom atom = listed_.at(monitor).name;
    if (atom == None) {
      return std::unexpected(std::string("the monitor has no name"));
    }
    std::string name;
    auto asked = connection_.guarded([&](Display* display) {
      char* text = XGetAtomName(display, atom);
      if (text != nullptr) {
        name = text;
        XFree(text);
      }
    });
    if (!asked) {
      return std::unexpected(std::move(asked.error()));
    }
    return name;
  }

  Result<MonitorBounds> position_and_size(Monitor monitor) override {
    const RootMonitor& m = listed_.at(monitor);
    return MonitorBounds{m.x - origin_.x, m.y - origin_.y, m.width, m.height};
  }

  Result<PlatformImage> capture(Monitor monitor) override {
    const RootMonitor& m = listed_.at(monitor);
    auto format = root_format();
    if (!format) {
      return std::unexpected(std::move(format.error()));
    }
    if (shared_memory_) {
      auto prepared = prepare_shared(m, *format);
      if (prepared) {
        // A request refused here says nothing about sharing memory: it is
        // this capture's error, and the next capture shares memory again.
        return capture_shared(m);
      }
      if (connection_.lost()) {
        return std::unexpected(std::move(prepared.error()));
      }
      shared_memory_ = false;  // the server cannot share memory with us
    }
    last_.reset();
    auto taken = connection_.replied([&](Display* display) {
      last_.reset(XGetImage(display, DefaultRootWindow(display), m.x, m.y, m.width, m.height,
                            AllPlanes, ZPixmap));
    });
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (!last_) {
      return std::unexpected(std::string("the X server returned no image"));
    }
    return describe(*last_);
  }

 private:
  struct RootFormat {
    Visual* visual = nullptr;
    int depth = 0;
  };

  // The root window's visual and depth are fixed for the life of the
  // screen and came with the connection setup, so this asks the server
  // nothing.
  Result<RootFormat> root_format() {
    if (connection_.lost()) {
      return std::unexpected(std::string(kConnectionLost));
    }
    Display* display = connection_.display();
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual == nullptr) {
      return std::unexpected(std::string("cannot read the root window's format"));
    }
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32)) {
      return std::unexpected("unsupported screen format: depth " + std::to_string(depth) +
                             ", visual class " + std::to_string(visual->c_class));
    }
    return RootFormat{visual, depth};
  }

  // A shared image of the monitor's size, attached to the server.
  Result<void> prepare_shared(const RootMonitor& m, const RootFormat& format) {
    if (shared_ && shared_->fits(m.width, m.height)) {
      return {};
    }
    shared_.reset();
    auto created = SharedImage::create(connection_, format.visual, format.depth, m.width, m.height);
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    shared_ = std::move(*created);
    return {};
  }

  Result<PlatformImage> capture_shared(const RootMonitor& m) {
    Bool got = False;
    auto taken = connection_.replied([&](Display* display) {
      got =
          XShmGetImage(display, DefaultRootWindow(display), shared_->image(), m.x, m.y, AllPlanes);
    });
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (got == False) {
      return std::unexpected(std::string("the X server returned no image"));
    }
    return describe(*shared_->image());
  }

  Result<std::vector<std::uint8_t>> read_edid(unsigned long output) {
    std::vector<std::uint8_t> edid;
    auto asked = connection_.guarded([&](Display* display) {
      const Atom property = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
      if (property == None) {
        return;  // no output anywhere has reported one
      }
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XRRGetOutputProperty(display, output, property, 0, kEdidReadUnits, False, False,
                               AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
          data != nullptr) {
        if (format == kEdidFormat) {
          edid.assign(data, data + items);
        }
      }
      if (data != nullptr) {
        XFree(data);
      }
    });
    if (!asked) {
      return std::unexpected(std::move(asked.error()));
    }
    return edid;
  }

  Connection connection_;
  bool shared_memory_;
  std::vector<RootMonitor> listed_;
  Origin origin_;
  std::unique_ptr<SharedImage> shared_;
  ImagePtr last_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureService>, std::string> open_capture_service(
    const CaptureOptions& options) {
  auto connection = Connection::open(options.display);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  bool shared_memory = options.shared_memory;
  if (shared_memory) {
    auto asked = connection->guarded(
        [&](Display* display) { shared_memory = XShmQueryExtension(display) != False; });
    if (!asked) {
      return std::unexpected(std::move(asked.error()));
    }
  }
  return std::make_unique<X11CaptureService>(std::move(*connection), shared_memory);
}

}  // namespace qerno::capture::x11

namespace qerno::capture {

std::expected<ScreenCapture, CaptureError> ScreenCapture::create() {
  auto service = x11::open_capture_service({});
  if (!service) {
    return std::unexpected(CaptureError::failed(std::move(service.error())));
  }
  return create(std::move(*service));
}

}  // namespace qerno::capture
