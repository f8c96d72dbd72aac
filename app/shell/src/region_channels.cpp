#include "region_channels.h"

#include "qerno/runtime/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qerno::shell {
namespace {

constexpr std::size_t kRegionGranule = std::size_t{1} << 20;

std::size_t round_up(std::size_t bytes, std::size_t granule) {
  return (bytes + granule - 1) / granule * granule;
}

std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    UniqueFd old(std::exchange(fd_, other.release()));
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<std::shared_ptr<SharedRegion>, std::string> SharedRegion::create(std::uint64_t id,
                                                                               std::size_t size) {
  if (size == 0 || size > region::kLargestRegionBytes) {
    return std::unexpected(fmt::format("a region of {} bytes is out of bounds", size));
  }
  UniqueFd fd(memfd_create("qerno-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    return std::unexpected(system_error("memfd_create"));
  }
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(system_error("ftruncate"));
  }
  // Fixed in size from here on: nobody holding a descriptor can cut the
  // memory from under a mapping (a read past the end would kill the reader).
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return std::unexpected(system_error("sealing the region"));
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    return std::unexpected(system_error("mmap"));
  }
  return std::shared_ptr<SharedRegion>(
      new SharedRegion(id, size, std::move(fd), static_cast<std::uint8_t*>(data)));
}

SharedRegion::~SharedRegion() {
  munmap(data_, size_);
}

std::expected<UniqueFd, std::string> SharedRegion::read_only_fd() const {
  // Opened anew through the process's own table: a descriptor opened for
  // reading can be mapped only to read (or privately), never to write the
  // memory that this process writes.
  const auto path = fmt::format("/proc/self/fd/{}", fd_.get());
  UniqueFd read_only(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!read_only) {
    return std::unexpected(system_error("reopening the region to read"));
  }
  return read_only;
}

struct RegionChannels::Channel {
  explicit Channel(std::uint64_t page_id) : id(page_id) {}
  const std::uint64_t id;
  // One send at a time, so that notices go out in the order of the sends.
  std::mutex sending;
  mutable std::mutex mutex;
  bool closed = false;
  std::function<void()> on_close;
  std::shared_ptr<SharedRegion> region;
  std::optional<MessageRing> ring;
  std::uint64_t next_seq = 1;
  // The current region's id, for finding the channel of a page's answer.
  std::atomic<std::uint64_t> region_id{0};
};

class RegionChannel : public FrameChannel {
 public:
  RegionChannel(std::shared_ptr<RegionChannels> hub,
                std::shared_ptr<RegionChannels::Channel> channel)
      : hub_(std::move(hub)), channel_(std::move(channel)) {}
  ~RegionChannel() override { hub_->drop(channel_); }
  RegionChannel(const RegionChannel&) = delete;
  RegionChannel& operator=(const RegionChannel&) = delete;

  std::expected<void, ChannelError> send(std::vector<std::uint8_t> message) override {
    return hub_->send(channel_, message.size(), [&message](std::span<std::uint8_t> room) {
      std::copy(message.begin(), message.end(), room.begin());
    });
  }
  std::expected<void, ChannelError> send_filled(
      std::size_t size, const std::function<void(std::span<std::uint8_t>)>& fill) override {
    return hub_->send(channel_, size, fill);
  }
  std::size_t unread() const override { return hub_->unread(*channel_); }
  void on_close(std::function<void()> closed) override {
    hub_->on_close(channel_, std::move(closed));
  }

 private:
  std::shared_ptr<RegionChannels> hub_;
  std::shared_ptr<RegionChannels::Channel> channel_;
};

RegionChannels::RegionChannels(Post post, RegionLimits limits)
    : post_(std::move(post)), limits_(limits) {}

void RegionChannels::set_page(PageLink* page) {
  page_ = page;
}

void RegionChannels::set_page_accepts(bool accepts) {
  accepts_ = accepts;
}

std::shared_ptr<FrameChannel> RegionChannels::open(std::uint64_t id) {
  auto channel = std::make_shared<Channel>(id);
  {
    std::lock_guard lock(mutex_);
    if (accepts_) {
      channels_.emplace(channel.get(), channel);
    } else {
      channel->closed = true;
    }
  }
  return std::make_shared<RegionChannel>(shared_from_this(), std::move(channel));
}

std::size_t RegionChannels::region_size_for(std::size_t length) const {
  if (length <= limits_.region_bytes) {
    return limits_.region_bytes;
  }
  // Room for three such messages when that stays within the bound, and
  // always for one.
  if (length > region::kLargestRegionBytes) {
    return length;  // refused by SharedRegion::create
  }
  const std::size_t one = round_up(length + MessageRing::kAlignment, kRegionGranule);
  const std::size_t three = round_up(3 * (length + MessageRing::kAlignment), kRegionGranule);
  return std::max(one, std::min(three, limits_.grown_region_bytes));
}

std::expected<void, ChannelError> RegionChannels::send(
    const std::shared_ptr<Channel>& channel, std::size_t length,
    const std::function<void(std::span<std::uint8_t>)>& fill) {
  std::lock_guard sending(channel->sending);
  std::shared_ptr<SharedRegion> region;
  std::optional<std::size_t> offset;
  std::uint64_t seq = 0;
  bool fresh = false;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->closed) {
      return std::unexpected(ChannelError::Closed);
    }
    if (channel->ring) {
      if (channel->ring->held() >= limits_.max_unread) {
        return std::unexpected(ChannelError::Full);
      }
      offset = channel->ring->place(channel->next_seq, length);
      if (offset) {
        seq = channel->next_seq++;
        region = channel->region;
      } else if (!channel->ring->empty() || length <= channel->ring->capacity()) {
        return std::unexpected(ChannelError::Full);  // room comes back as the page draws
      }
    }
  }
  if (!region) {
    // The channel's first region, or a larger one for this message once the
    // page has let go of everything in the old one. Made outside the lock.
    auto made = SharedRegion::create(next_region_++, region_size_for(length));
    if (!made) {
      runtime::logger("qerno_remote::shell")->warn("frame channel ended: {}", made.error());
      close(channel);
      return std::unexpected(ChannelError::Closed);
    }
    std::lock_guard lock(channel->mutex);
    if (channel->closed) {
      return std::unexpected(ChannelError::Closed);
    }
    region = *made;
    channel->region = region;
    channel->region_id = region->id();
    channel->ring.emplace(region->size());
    channel->next_seq = 1;
    seq = channel->next_seq++;
    offset = channel->ring->place(seq, length);
    fresh = true;
  }
  // The page is told of these bytes only once they are written. A fill
  // that throws sends nothing and gives its place back; a region that the
  // page has not been offered yet goes, so that the next send offers one.
  try {
    fill(std::span<std::uint8_t>(region->data() + *offset, length));
  } catch (...) {
    std::lock_guard lock(channel->mutex);
    if (channel->ring && channel->region == region) {
      if (fresh) {
        channel->ring.reset();
        channel->region.reset();
        channel->region_id = 0;
      } else {
        channel->ring->release(seq);
      }
    }
    throw;
  }
  const region::FrameNotice notice{region->id(), seq, *offset, length};
  auto self = shared_from_this();
  bool posted = post_([self, channel, region, fresh, notice]() mutable {
    self->deliver(channel, std::move(region), fresh, notice);
  });
  if (!posted) {
    close(channel);
    return std::unexpected(ChannelError::Closed);
  }
  return {};
}

void RegionChannels::deliver(const std::shared_ptr<Channel>& channel,
                             std::shared_ptr<SharedRegion> region, bool offer,
                             region::FrameNotice notice) {
  {
    std::lock_guard lock(channel->mutex);
    if (channel->closed || channel->region != region) {
      return;
    }
  }
  if (page_ == nullptr || !page_->accepts_channels()) {
    close(channel);
    return;
  }
  if (offer) {
    auto read_only = region->read_only_fd();
    if (!read_only) {
      runtime::logger("qerno_remote::shell")->warn("frame channel ended: {}", read_only.error());
      close(channel);
      return;
    }
    if (!page_->offer_region({channel->id, region->id(), region->size()}, std::move(*read_only))) {
      close(channel);
      return;
    }
  }
  page_->notify_frame(notice);
}

std::size_t RegionChannels::unread(const Channel& channel) const {
  std::lock_guard lock(channel.mutex);
  if (channel.closed || !channel.ring) {
    return 0;
  }
  return channel.ring->held();
}

void RegionChannels::on_close(const std::shared_ptr<Channel>& channel,
                              std::function<void()> closed) {
  {
    std::lock_guard lock(channel->mutex);
    if (!channel->closed) {
      channel->on_close = std::move(closed);
      return;
    }
  }
  if (closed) {
    closed();
  }
}

void RegionChannels::close(const std::shared_ptr<Channel>& channel, bool tell_sender) {
  std::function<void()> callback;
  std::uint64_t region_id = 0;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->closed) {
      return;
    }
    channel->closed = true;
    callback = std::move(channel->on_close);
    if (channel->region) {
      region_id = channel->region->id();
    }
    channel->region.reset();
    channel->ring.reset();
  }
  auto self = shared_from_this();
  const region::ChannelEnd end{channel->id, region_id};
  (void)post_([self, end] {
    if (self->page_ != nullptr) {
      self->page_->end_channel(end);
    }
  });
  if (callback && tell_sender) {
    callback();
  }
}

void RegionChannels::drop(const std::shared_ptr<Channel>& channel) {
  close(channel, false);
  std::lock_guard lock(mutex_);
  channels_.erase(channel.get());
}

std::shared_ptr<RegionChannels::Channel> RegionChannels::find_region(std::uint64_t region) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, channel] : channels_) {
    if (channel->region_id == region) {
      return channel;
    }
  }
  return nullptr;
}

void RegionChannels::released(std::uint64_t region, std::uint64_t seq) {
  auto channel = find_region(region);
  if (!channel) {
    return;
  }
  std::lock_guard lock(channel->mutex);
  if (channel->ring && channel->region && channel->region->id() == region) {
    channel->ring->release(seq);
  }
}

void RegionChannels::refused(std::uint64_t region, std::uint64_t seq) {
  if (auto channel = find_region(region)) {
    runtime::logger("qerno_remote::shell")
        ->warn("the page refused message {} of frame channel {}", seq, channel->id);
    close(channel);
  }
}

void RegionChannels::reset() {
  std::map<Channel*, std::shared_ptr<Channel>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(channels_);
  }
  for (auto& [key, channel] : old) {
    close(channel);
  }
}

std::size_t RegionChannels::open_channels() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

}  // namespace qerno::shell
