#pragma once
// A session's file transfer as the session drives it: the session hands it every message of
// the "files" channel and asks it to stop; the window's send command hands it a local file.
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::transfer {

class FileTransfer {
 public:
  virtual ~FileTransfer() = default;
  virtual boost::asio::awaitable<void> handle_message(const webrtc::ChannelMessage& message) = 0;
  virtual boost::asio::awaitable<void> abort_all(const std::string& reason) = 0;
  // Offers the local file at `path` to the viewer and streams it; a failure is a text
  // for the user.
  virtual boost::asio::awaitable<Status> send_file(const std::filesystem::path& path) = 0;
};

}  // namespace quelbrin::transfer
