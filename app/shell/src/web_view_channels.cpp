#include "web_view_channels.h"

#include "app_origin.h"
#include "gobject_ptr.h"

#include <gio/gunixfdlist.h>

#include <string_view>

namespace qerno::shell {

WebViewChannels::WebViewChannels(std::shared_ptr<MainQueue> main)
    : channels_(
          std::make_shared<RegionChannels>([queue = std::move(main)](std::function<void()> step) {
            return queue->post(std::move(step));
          })) {
  channels_->set_page(this);
}

WebViewChannels::~WebViewChannels() {
  detach();
}

void WebViewChannels::attach(WebKitWebView* view) {
  view_ = view;
}

void WebViewChannels::detach() {
  channels_->set_page(nullptr);
  channels_->reset();
  view_ = nullptr;
}

std::shared_ptr<FrameChannel> WebViewChannels::open(std::uint64_t id) {
  return channels_->open(id);
}

bool WebViewChannels::on_page_message(WebKitUserMessage* message) {
  const std::string_view name = webkit_user_message_get_name(message);
  const bool released = name == region::kReleasedMessage;
  if (!released && name != region::kRefusedMessage) {
    return false;
  }
  if (auto answer = region::read_page_answer(webkit_user_message_get_parameters(message))) {
    if (released) {
      channels_->released(answer->region, answer->seq);
    } else {
      channels_->refused(answer->region, answer->seq);
    }
  }
  return true;
}

void WebViewChannels::page_gone(bool process_ended) {
  channels_->reset();
  channels_->set_page_accepts(!process_ended && accepts_channels());
}

bool WebViewChannels::accepts_channels() const {
  return view_ != nullptr && shows_app_page(view_);
}

bool WebViewChannels::offer_region(const region::RegionOffer& offer, UniqueFd read_only) {
  int fd = read_only.release();
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new_with_fd_list(region::kRegionMessage, region::to_variant(offer),
                                           fds.ptr),
      nullptr, nullptr, nullptr);
  return true;
}

void WebViewChannels::notify_frame(const region::FrameNotice& notice) {
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(region::kFrameMessage, region::to_variant(notice)), nullptr,
      nullptr, nullptr);
}

void WebViewChannels::end_channel(const region::ChannelEnd& end) {
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(region::kEndMessage, region::to_variant(end)), nullptr,
      nullptr, nullptr);
}

}  // namespace qerno::shell
