// The shell's web process extension: it hands the packaged page each frame
// channel message as an ArrayBuffer over the memory the shell wrote it to,
// without a copy (see region_protocol.h for the messages).
//
// Per channel the shell sends a region: a memfd that can only be read,
// sealed against shrinking. The extension maps it to read (a page that
// writes into a message ends its own web process, as writing to a read-only
// shared buffer does in other web views) and keeps it per page; every
// notice is checked against the region it names before any byte is shown.
// The bridge script's `deliver` runs the channel's handler with the buffer
// and then detaches it, which releases the buffer at once; the release
// tells the shell that the page has let go of the message. A buffer that
// the page moved elsewhere itself is released when the collector frees it.
//
// Only the main frame of a page of the application's own origin gets
// channels. A page's regions go when its window object is cleared (a new
// document), when the shell ends their channel, and with the page itself;
// each mapping lasts while a buffer over it lives.
//
// The script engine makes array buffers only over memory of its own, so
// each region is laid over the inside of a buffer that the engine allocated
// for it (see Mapping). Everything runs on the web process's main thread;
// what a freed buffer releases is handled there, outside the collector.
#include "region_protocol.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

namespace {

using namespace qerno::shell::region;

constexpr const char* kPageData = "qerno-frame-regions";
// Regions one page may hold at once (the shell keeps one per channel).
constexpr std::size_t kMaxRegions = 64;

// A region mapped to read, inside memory of the script engine's own. The
// engine makes array buffers only over memory of the cage it allocates them
// from, so the region's pages are laid over the inside of a buffer that the
// engine allocated and that the extension keeps for it (never shown to the
// page). When the last holder lets go, plain zeroed pages go back in their
// place before that buffer is let go of, so that the engine gets back
// memory it can use.
struct Mapping {
  Mapping(JSCValue* engine_buffer, std::uint8_t* mapped, std::size_t bytes)
      : arena(engine_buffer), data(mapped), size(bytes) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    void* plain =
        mmap(data, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (plain == MAP_FAILED) {
      return;  // the engine's buffer is kept for good rather than handed back spoilt
    }
    g_object_unref(arena);
  }
  JSCValue* arena;
  std::uint8_t* data;
  std::size_t size;  // whole pages
};

struct Region {
  std::uint64_t channel = 0;
  std::uint64_t size = 0;  // as offered
  std::shared_ptr<Mapping> mapping;
};

// The regions of one page, by region id, and the page's main frame as its
// current document made it; kept as the page's own data.
struct PageRegions {
  PageRegions() { g_weak_ref_init(&main_frame, nullptr); }
  PageRegions(const PageRegions&) = delete;
  PageRegions& operator=(const PageRegions&) = delete;
  ~PageRegions() { g_weak_ref_clear(&main_frame); }
  std::map<std::uint64_t, Region> regions;
  GWeakRef main_frame;
};

PageRegions& regions_of(WebKitWebPage* page) {
  auto* regions = static_cast<PageRegions*>(g_object_get_data(G_OBJECT(page), kPageData));
  if (regions == nullptr) {
    regions = new PageRegions();
    g_object_set_data_full(G_OBJECT(page), kPageData, regions,
                           [](gpointer data) { delete static_cast<PageRegions*>(data); });
  }
  return *regions;
}

void answer(WebKitWebPage* page, const char* name, PageAnswer page_answer) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, to_variant(page_answer)),
                                       nullptr, nullptr, nullptr);
}

void refuse(WebKitWebPage* page, PageAnswer page_answer, std::string_view why) {
  g_warning("frame channel: refused message %" G_GUINT64_FORMAT " of region %" G_GUINT64_FORMAT
            ": %.*s",
            static_cast<guint64>(page_answer.seq), static_cast<guint64>(page_answer.region),
            static_cast<int>(why.size()), why.data());
  answer(page, kRefusedMessage, page_answer);
}

bool shows_app_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return uri != nullptr && is_app_page(uri);
}

// What a buffer handed to the page holds: its mapping, and whom to tell
// once the page has let go of it.
struct Handed {
  Handed(std::shared_ptr<Mapping> held, WebKitWebPage* page, PageAnswer message)
      : mapping(std::move(held)), answer(message) {
    g_weak_ref_init(&page_ref, page);
  }
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  ~Handed() { g_weak_ref_clear(&page_ref); }
  std::shared_ptr<Mapping> mapping;
  GWeakRef page_ref;
  PageAnswer answer;
};

gboolean tell_released(gpointer data) {
  std::unique_ptr<Handed> handed(static_cast<Handed*>(data));
  if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&handed->page_ref))) {
    answer(page, kReleasedMessage, handed->answer);
    g_object_unref(page);
  }
  return G_SOURCE_REMOVE;
}

// The engine lets go of a buffer, perhaps while it collects: what that
// releases (the shell's answer, perhaps the engine's own buffer under the
// mapping) waits until the engine is out of it, on the main thread.
void buffer_released(gpointer data) {
  g_idle_add_full(G_PRIORITY_HIGH, tell_released, data, nullptr);
}

// The bridge's object in the page's main world, or null.
JSCValue* bridge_of(JSCContext* js) {
  JSCValue* bridge = jsc_context_get_value(js, "__qernoIpc");
  if (bridge != nullptr && !jsc_value_is_object(bridge)) {
    g_clear_object(&bridge);
  }
  return bridge;
}

// Calls `method` of the bridge with `arguments`; its answer is true.
bool call_bridge(JSCContext* js, const char* method, std::initializer_list<JSCValue*> arguments) {
  JSCValue* bridge = bridge_of(js);
  if (bridge == nullptr) {
    return false;
  }
  JSCValue* result = jsc_value_object_invoke_methodv(bridge, method, arguments.size(),
                                                     const_cast<JSCValue**>(arguments.begin()));
  bool ok = result != nullptr && jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
  if (JSCException* exception = jsc_context_get_exception(js)) {
    g_warning("frame channel: the page's %s failed: %s", method,
              jsc_exception_get_message(exception));
    jsc_context_clear_exception(js);
    ok = false;
  }
  g_clear_object(&result);
  g_object_unref(bridge);
  return ok;
}

// The script context of the page's main world, or null.
JSCContext* main_world_of(WebKitWebPage* page) {
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&regions_of(page).main_frame));
  if (frame == nullptr) {
    return nullptr;
  }
  JSCContext* js =
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  g_object_unref(frame);
  return js;
}

// Maps `size` bytes of the region `fd` to read over the inside of a buffer
// that the page's script engine allocates for it; null when it cannot.
std::shared_ptr<Mapping> map_into_engine(WebKitWebPage* page, int fd, std::uint64_t size) {
  const std::uint64_t page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t whole = (size + page_size - 1) / page_size * page_size;
  JSCContext* js = main_world_of(page);
  if (js == nullptr) {
    return nullptr;
  }
  JSCValue* bytes = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, whole + page_size);
  JSCValue* arena = bytes != nullptr ? jsc_value_typed_array_get_buffer(bytes) : nullptr;
  g_clear_object(&bytes);
  g_object_unref(js);
  gsize arena_size = 0;
  auto* start =
      arena != nullptr
          ? static_cast<std::uint8_t*>(jsc_value_array_buffer_get_data(arena, &arena_size))
          : nullptr;
  if (start == nullptr || arena_size < whole + page_size) {
    g_clear_object(&arena);
    return nullptr;
  }
  auto* aligned = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(start) + page_size - 1) / page_size * page_size);
  void* mapped = mmap(aligned, whole, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    g_object_unref(arena);
    return nullptr;
  }
  return std::make_shared<Mapping>(arena, aligned, whole);
}

void take_region(WebKitWebPage* page, WebKitUserMessage* message) {
  auto offer = read_region_offer(webkit_user_message_get_parameters(message));
  if (!offer) {
    g_warning("frame channel: a region offer of the wrong shape");
    return;
  }
  const PageAnswer refused{offer->region, 0};
  if (!shows_app_page(page)) {
    return refuse(page, refused, "the page is not the application's");
  }
  auto& held = regions_of(page);
  held.regions.erase(offer->region);
  std::erase_if(held.regions,
                [&](const auto& entry) { return entry.second.channel == offer->channel; });
  if (held.regions.size() >= kMaxRegions) {
    return refuse(page, refused, "too many regions");
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    return refuse(page, refused, "no single descriptor");
  }
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) {
    return refuse(page, refused, "the descriptor cannot be taken");
  }
  struct stat status {};
  const int seals = fcntl(fd, F_GET_SEALS);
  const int mode = fcntl(fd, F_GETFL);
  const bool sound = fstat(fd, &status) == 0 && status.st_size >= 0 &&
                     static_cast<std::uint64_t>(status.st_size) >= offer->size && seals >= 0 &&
                     (seals & F_SEAL_SHRINK) != 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
  if (!sound) {
    close(fd);
    return refuse(page, refused, "not a sealed read-only region of that size");
  }
  auto mapping = map_into_engine(page, fd, offer->size);
  close(fd);
  if (!mapping) {
    return refuse(page, refused, "the region cannot be mapped");
  }
  held.regions[offer->region] = {offer->channel, offer->size, std::move(mapping)};
}

void hand_frame(WebKitWebPage* page, WebKitUserMessage* message) {
  auto notice = read_frame_notice(webkit_user_message_get_parameters(message));
  if (!notice) {
    g_warning("frame channel: a notice of the wrong shape");
    return;
  }
  const PageAnswer refused{notice->region, notice->seq};
  auto& held = regions_of(page);
  auto found = held.regions.find(notice->region);
  if (found == held.regions.end()) {
    return refuse(page, refused, "no such region");
  }
  const auto& region = found->second;
  if (!notice_inside(*notice, region.size)) {
    return refuse(page, refused, "the message does not lie inside its region");
  }
  if (!shows_app_page(page)) {
    return refuse(page, refused, "the page is not the application's");
  }
  JSCContext* js = main_world_of(page);
  if (js == nullptr) {
    return refuse(page, refused, "the page has no document");
  }
  auto* handed = new Handed(region.mapping, page, {notice->region, notice->seq});
  // The bytes can only be read (the mapping is read-only).
  JSCValue* buffer = jsc_value_new_array_buffer(js, region.mapping->data + notice->offset,
                                                notice->length, buffer_released, handed);
  if (buffer == nullptr) {
    // The engine could not make the buffer (it is out of memory). Whether it
    // still calls buffer_released is not promised, so `handed` is left to it;
    // the channel ends rather than stall on a message the page never saw.
    g_object_unref(js);
    refuse(page, refused, "the page could not take a message");
    return;
  }
  JSCValue* channel = jsc_value_new_number(js, static_cast<double>(region.channel));
  const bool delivered = call_bridge(js, "deliver", {channel, buffer});
  g_object_unref(channel);
  g_object_unref(buffer);
  g_object_unref(js);
  if (!delivered) {
    refuse(page, refused, "the page has no such channel");
  }
}

void end_channel(WebKitWebPage* page, WebKitUserMessage* message) {
  auto end = read_channel_end(webkit_user_message_get_parameters(message));
  if (!end) {
    g_warning("frame channel: an end of the wrong shape");
    return;
  }
  auto& held = regions_of(page);
  std::erase_if(held.regions,
                [&](const auto& entry) { return entry.second.channel == end->channel; });
  if (!shows_app_page(page)) {
    return;
  }
  JSCContext* js = main_world_of(page);
  if (js == nullptr) {
    return;
  }
  JSCValue* channel = jsc_value_new_number(js, static_cast<double>(end->channel));
  (void)call_bridge(js, "endChannel", {channel});
  g_object_unref(channel);
  g_object_unref(js);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == kFrameMessage) {
    hand_frame(page, message);
  } else if (name == kRegionMessage) {
    take_region(page, message);
  } else if (name == kEndMessage) {
    end_channel(page, message);
  } else {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message),
                                      nullptr);
                   }),
                   nullptr);
  // A new document of the main frame starts without regions: those of the
  // one before were its own.
  g_signal_connect(
      webkit_script_world_get_default(), "window-object-cleared",
      G_CALLBACK(+[](WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
        if (webkit_frame_is_main_frame(frame)) {
          auto& held = regions_of(page);
          held.regions.clear();
          g_weak_ref_set(&held.main_frame, frame);
        }
      }),
      nullptr);
}
