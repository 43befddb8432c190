#pragma once
// A data channel of webrtcbin: sends go straight to it, its events go to the channel's
// inbox on the runtime.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "webrtc/channel_inbox.hpp"
#include "webrtc/gst_glue.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::webrtc::gst {

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(std::string label, GstWebRTCDataChannel* ch, boost::asio::any_io_executor ex)
      : label_(std::move(label)), ch_(ch), inbox_(std::make_shared<ChannelInbox>(std::move(ex), label_)) {}
  ~GstDataChannel() override { g_object_unref(ch_); }

  const std::string& label() const override { return label_; }
  bool is_open() const override { return inbox_->is_open(); }
  boost::asio::awaitable<bool> opened() override { co_return co_await inbox_->opened(); }
  Status send_text(std::string_view text) override {
    if (!inbox_->is_open()) return make_error("channel not open");
    std::string s(text);
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &e)) return make_error(gerror_text(e, "send failed"));
    return {};
  }
  Status send_binary(std::span<const std::uint8_t> bytes) override {
    if (!inbox_->is_open()) return make_error("channel not open");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &e);
    g_bytes_unref(b);
    if (!ok) return make_error(gerror_text(e, "send failed"));
    return {};
  }
  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }
  void set_message_handler(MessageHandler handler) override { inbox_->set_handler(std::move(handler)); }

  // Connects the channel's signals to the inbox; once, right after the channel is made.
  void wire();
  void shut() { inbox_->mark_closed(); }

 private:
  std::string label_;
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<ChannelInbox> inbox_;
};

}  // namespace quelbrin::webrtc::gst
