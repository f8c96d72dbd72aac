// The web view's end of the frame channels: it hands the page's process the
// channels' regions, notices and ends as WebKit user messages, and takes the
// page's answers (released, refused) back to the channels. Only the packaged
// page gets channels; a page that goes away ends every channel at once.
//
// Threads: `open` from any thread; everything else on the main thread.
#pragma once

#include "main_queue.h"
#include "qerno/shell/frame_channel.h"
#include "region_channels.h"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>

namespace qerno::shell {

class WebViewChannels final : public PageLink {
 public:
  explicit WebViewChannels(std::shared_ptr<MainQueue> main);
  ~WebViewChannels() override;
  WebViewChannels(const WebViewChannels&) = delete;
  WebViewChannels& operator=(const WebViewChannels&) = delete;

  // The view whose page the channels go to, from now on.
  void attach(WebKitWebView* view);
  // Ends every channel and lets go of the view (before the view is destroyed).
  void detach();

  // The sender's end of the page's channel `id`.
  std::shared_ptr<FrameChannel> open(std::uint64_t id);

  // A message from the page's process; false when it is not the channels'.
  bool on_page_message(WebKitUserMessage* message);
  // The page that the channels served is gone; each of them ends now, so
  // their senders learn it before their next message. Until the next page
  // commits, none gets a channel when its process ended.
  void page_gone(bool process_ended);

  bool accepts_channels() const override;
  bool offer_region(const region::RegionOffer& offer, UniqueFd read_only) override;
  void notify_frame(const region::FrameNotice& notice) override;
  void end_channel(const region::ChannelEnd& end) override;

 private:
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<RegionChannels> channels_;
};

}  // namespace qerno::shell
