#include "webrtc/gst_data_channel.hpp"

namespace quelbrin::webrtc::gst {

void GstDataChannel::wire() {
  connect_weak(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                 if (auto i = lock_weak<ChannelInbox>(d)) i->mark_open();
               }),
               inbox_);
  connect_weak(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                 if (auto i = lock_weak<ChannelInbox>(d)) i->mark_closed();
               }),
               inbox_);
  connect_weak(ch_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
                 if (auto i = lock_weak<ChannelInbox>(d)) i->mark_closed();
               }),
               inbox_);
  connect_weak(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                 if (auto i = lock_weak<ChannelInbox>(d)) i->deliver(ChannelMessage{false, s ? s : ""});
               }),
               inbox_);
  connect_weak(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                 auto i = lock_weak<ChannelInbox>(d);
                 if (!i) return;
                 gsize n = 0;
                 const auto* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                 i->deliver(ChannelMessage{true, std::string(p ? p : "", n)});
               }),
               inbox_);
}

}  // namespace quelbrin::webrtc::gst
