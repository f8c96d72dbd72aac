// Frame channels that hand their messages to the page through shared
// memory, apart from WebKit. Each channel gets a region of its own the first
// time it sends: a sealed memfd that this process maps to write and the
// page's process maps to read. A send copies the message into the region
// (one copy; none when the sender builds it there with send_filled) and
// posts a notice of where it lies; the page's process shows
// the page an ArrayBuffer over those bytes and tells when the page has let
// go of it, which gives the space back.
//
// Everything held is bounded, whatever the page does or fails to do:
//   - a channel keeps at most `max_unread` messages that the page has not
//     let go of; a send beyond that fails with ChannelError::Full (the
//     message stays with the sender, which merges: see FrameMailbox);
//   - a channel's region is `region_bytes`, room for three 1080p frame
//     messages. A message that does not fit an empty region gets a larger
//     one once the page has let go of every message of the old one (Full
//     until then): room for three such messages, but no more than
//     `grown_region_bytes` unless one message alone is larger;
//   - a message that does not fit beside those the page still holds fails
//     with Full;
//   - a channel whose sender let go of it, or whose page went away or
//     refused it, ends with its region; every later send fails with Closed.
//
// Threads: channels are opened and used from any thread. `released`,
// `refused`, `reset`, `set_page` and the steps handed to `post` run on the
// main thread; `post` keeps their order.
#pragma once

#include "message_ring.h"
#include "qerno/shell/frame_channel.h"
#include "region_protocol.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qerno::shell {

inline constexpr std::size_t kMaxUnreadMessages = 8;
inline constexpr std::size_t kRegionBytes = std::size_t{32} << 20;
inline constexpr std::size_t kGrownRegionBytes = std::size_t{256} << 20;

struct RegionLimits {
  std::size_t max_unread = kMaxUnreadMessages;
  std::size_t region_bytes = kRegionBytes;
  std::size_t grown_region_bytes = kGrownRegionBytes;
};

// A file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A shared memory region: a memfd sealed against shrinking and growing,
// mapped to read and write here. Thread-safe to write different parts of.
class SharedRegion {
 public:
  static std::expected<std::shared_ptr<SharedRegion>, std::string> create(std::uint64_t id,
                                                                          std::size_t size);
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  std::uint64_t id() const { return id_; }
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_; }

  // A new descriptor of the same memory that can only be read (nor written
  // through any mapping of it).
  std::expected<UniqueFd, std::string> read_only_fd() const;

 private:
  SharedRegion(std::uint64_t id, std::size_t size, UniqueFd fd, std::uint8_t* data)
      : id_(id), size_(size), fd_(std::move(fd)), data_(data) {}
  std::uint64_t id_;
  std::size_t size_;
  UniqueFd fd_;
  std::uint8_t* data_;
};

// What the channels need of the page. Main thread only.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // Whether the page shown now may get channels.
  virtual bool accepts_channels() const = 0;
  // False when the offer could not be handed over.
  virtual bool offer_region(const region::RegionOffer& offer, UniqueFd read_only) = 0;
  virtual void notify_frame(const region::FrameNotice& notice) = 0;
  virtual void end_channel(const region::ChannelEnd& end) = 0;
};

class RegionChannels : public std::enable_shared_from_this<RegionChannels> {
 public:
  // Hands a step to the main thread; false once it no longer runs steps.
  using Post = std::function<bool(std::function<void()>)>;

  RegionChannels(Post post, RegionLimits limits = {});

  // Main thread: the page that channels go to (none: channels cannot reach
  // a page). Whether it accepts channels is asked again at every change.
  void set_page(PageLink* page);
  // Main thread: the page shown now changed; false: it gets no channel.
  void set_page_accepts(bool accepts);

  // Any thread: the sender's channel of the page's channel `id`. While the
  // page accepts no channel it is Closed from the start.
  std::shared_ptr<FrameChannel> open(std::uint64_t id);

  // Main thread: the page let go of message `seq` of `region`.
  void released(std::uint64_t region, std::uint64_t seq);
  // Main thread: the page did not take `seq` of `region` (0: the region);
  // its channel ends.
  void refused(std::uint64_t region, std::uint64_t seq);
  // Main thread: the page went away; every channel ends at once.
  void reset();

  // Channels open now (for tests of the bounds).
  std::size_t open_channels() const;

  struct Channel;

 private:
  friend class RegionChannel;
  std::expected<void, ChannelError> send(const std::shared_ptr<Channel>& channel,
                                         std::size_t length,
                                         const std::function<void(std::span<std::uint8_t>)>& fill);
  std::size_t unread(const Channel& channel) const;
  void on_close(const std::shared_ptr<Channel>& channel, std::function<void()> closed);
  // Ends `channel` and tells the page, and the sender's on_close callback
  // when `tell_sender`; any thread.
  void close(const std::shared_ptr<Channel>& channel, bool tell_sender = true);
  void drop(const std::shared_ptr<Channel>& channel);
  std::shared_ptr<Channel> find_region(std::uint64_t region) const;
  // Main thread: hands the page a region (when new) and one notice.
  void deliver(const std::shared_ptr<Channel>& channel, std::shared_ptr<SharedRegion> region,
               bool offer, region::FrameNotice notice);
  std::size_t region_size_for(std::size_t length) const;

  Post post_;
  RegionLimits limits_;
  PageLink* page_ = nullptr;  // main thread
  std::atomic<bool> accepts_{false};
  std::atomic<std::uint64_t> next_region_{1};
  mutable std::mutex mutex_;
  std::map<Channel*, std::shared_ptr<Channel>> channels_;
};

}  // namespace qerno::shell
