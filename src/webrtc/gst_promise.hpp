#pragma once
// A promise of webrtcbin, answered on one of its threads and awaited on the runtime.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gst/sdp/sdp.h>

#include "util/async.hpp"
#include "webrtc/gst_glue.hpp"

namespace quelbrin::webrtc::gst {

struct PromiseWait {
  std::mutex mu;
  bool done = false;
  std::optional<std::string> sdp;  // the "offer" of a create-offer reply
  std::optional<std::string> error;
  Wakeup wake;

  static void on_reply(GstPromise* promise, gpointer data) {
    auto* self = static_cast<std::shared_ptr<PromiseWait>*>(data);
    auto& w = **self;
    std::optional<std::string> sdp, err;
    GstPromiseResult res = gst_promise_wait(promise);
    if (res != GST_PROMISE_RESULT_REPLIED) {
      err = "no reply (" + std::to_string(int(res)) + ")";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      GError* e = nullptr;
      if (gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        err = gerror_text(e, "webrtcbin error");
      }
      GstWebRTCSessionDescription* desc = nullptr;
      if (gst_structure_has_field(reply, "offer") &&
          gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) && desc) {
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        sdp = text;
        g_free(text);
        gst_webrtc_session_description_free(desc);
      } else if (!err && gst_structure_has_field(reply, "offer")) {
        err = "unreadable offer";
      } else if (!err) {
        gchar* t = gst_structure_to_string(reply);
        err = std::string("unexpected reply: ") + (t ? t : "");
        g_free(t);
      }
    }
    w.finish(std::move(sdp), std::move(err));
  }
  static void free_data(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }

  // The first outcome counts: the reply, or the close of the peer that would never send it.
  void finish(std::optional<std::string> sdp_text, std::optional<std::string> err) {
    Wakeup w;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      sdp = std::move(sdp_text);
      error = std::move(err);
      w = std::move(wake);
    }
    if (w) w();
  }

  static GstPromise* make(const std::shared_ptr<PromiseWait>& w) {
    return gst_promise_new_with_change_func(&PromiseWait::on_reply, new std::shared_ptr<PromiseWait>(w),
                                            &PromiseWait::free_data);
  }

};

struct PromiseOutcome {
  std::optional<std::string> sdp;
  std::optional<std::string> error;
};

// Takes a plain pointer, the caller keeping the wait alive (coroutine rule 4 in the README).
boost::asio::awaitable<PromiseOutcome> await_promise(PromiseWait* w);

}  // namespace quelbrin::webrtc::gst
