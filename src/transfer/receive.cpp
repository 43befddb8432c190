// The receiving side: the viewer offers a file, the agent writes its chunks into a free
// name in the receive folder and keeps the file once the announced size has arrived.
#include "transfer/file_transfer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // coroutine rule 5 in the README

#include "transfer/file_names.hpp"
#include "util/log.hpp"

namespace quelbrin::transfer {

namespace {
constexpr const char* kTarget = log::target::kFileTransfer;
// A name found free can be taken before the file is made there (another program, a link
// planted meanwhile); the offer then looks again, a few times.
constexpr int kCreateAttempts = 8;
}  // namespace

boost::asio::awaitable<void> FileTransferState::handle_file_offer(const Json& offer) {
  const std::string id_text = json::get_string(offer, "id").value_or(std::string());
  const std::string offered_name = json::get_string(offer, "name").value_or(std::string("file"));
  const std::uint64_t size = json::get_u64(offer, "size").value_or(0);

  const auto id = parse_id_hex(id_text);
  if (!id) {
    reject_offer(id_text, "bad_id");
    co_return;
  }
  remember_transfer_id(*id);
  if (size == 0 || size > kMaxTransferSize) {
    reject_offer(id_text, "too_large");
    co_return;
  }
  const std::string name = sanitize_file_name(offered_name);
  bool busy = false;
  {
    auto slot = co_await incoming_.lock();
    busy = slot->has_value();
  }
  if (busy || sending_.load()) {
    reject_offer(id_text, "busy");
    co_return;
  }

  const auto folder = receive_folder();
  if (Status st = create_folders(folder); !st) {
    reject_offer(id_text, st.error());
    co_return;
  }
  std::filesystem::path path = unique_file_path(folder, name);
  Result<OpenFile> file = create_new_file(path);
  for (int attempt = 1; !file && attempt < kCreateAttempts && name_taken(path); ++attempt) {
    path = unique_file_path(folder, name);
    file = create_new_file(path);
  }
  if (!file) {
    reject_offer(id_text, file.error());
    co_return;
  }
  {
    auto slot = co_await incoming_.lock();
    // A transfer stored meanwhile by a concurrent offer is replaced; its file closes.
    *slot = IncomingTransfer{*id, std::move(file).value(), path, name, size, 0};
  }
  Json e = event("receiving");
  e["id"] = id_text;
  e["name"] = name;
  e["size"] = size;
  e["path"] = path_text(path);
  emit_event(std::move(e));
  send_json(Json{{"t", "file_accept"}, {"id", id_text}});
}

// A full 128 KiB chunk reaches the channel in pieces (see ChannelMessage): a frame that
// starts with its header and one or more headerless pieces right after it. The pieces are
// contiguous payload bytes and each is written as it comes. A headerless frame counts only
// right after a frame of at least 64 KiB whose chunk still has room; smaller frames are
// whole messages, so a viewer that sends small chunks is read exactly as it sends them.
// A frame that starts with the id of another transfer this channel has seen is that
// transfer's, never a piece of this one. The write runs on the blocking pool; the channel
// hands over its next message only after it, so the chunks keep their order and a slow
// disk holds the channel back.
boost::asio::awaitable<void> FileTransferState::handle_chunk(std::string_view frame) {
  std::string hex;
  std::uint64_t received = 0;
  std::uint64_t size = 0;
  std::uint64_t n = 0;
  {
    auto slot = co_await incoming_.lock();
    if (!*slot) co_return;
    IncomingTransfer& t = **slot;
    std::string_view payload;
    Status st;
    const auto chunk = parse_chunk(frame);
    const bool may_continue = frame.size() >= webrtc::kSplitPieceMin;
    if (chunk && chunk->id == t.id) {
      payload = chunk->payload;
      t.chunk_room = may_continue && payload.size() < kChunkPayloadSize ? kChunkPayloadSize - payload.size() : 0;
      // Appended out of its place, a chunk would give a file in the wrong order (or with
      // a part twice) that still reads as complete.
      if (chunk->index != t.next_index) {
        st = make_error(fmt::format("parça sırası bozuk (beklenen {}, gelen {})", t.next_index, chunk->index));
      }
      ++t.next_index;
    } else if (t.chunk_room > 0 && frame.size() <= t.chunk_room && !(chunk && is_known_transfer_id(chunk->id))) {
      payload = frame;
      t.chunk_room = may_continue ? t.chunk_room - frame.size() : 0;
    } else {
      t.chunk_room = 0;
      co_return;
    }
    hex = id_hex(t.id);
    n = payload.size();
    if (st && n > t.size - t.received) st = make_error("duyurulan boyut aşıldı");
    if (st && app_.runtime) {
      OpenFile* out = &t.file;
      st = co_await app_.runtime->spawn_blocking([out, payload] { return out->write_all(payload); });
    } else if (st) {
      st = t.file.write_all(payload);
    }
    if (!st) {
      log::warn(kTarget, "dosya yazma: {}", st.error());
      IncomingTransfer failed = std::move(t);
      slot->reset();
      slot.release();
      failed.file.close();
      remove_file(failed.path);
      send_json(Json{{"t", "file_abort"}, {"id", hex}, {"reason", st.error()}});
      co_return;
    }
    t.received += n;
    received = t.received;
    size = t.size;
  }
  if (received % kProgressStep < n || received >= size) {
    send_json(Json{{"t", "file_progress"}, {"id", hex}, {"received", received}});
    Json e = event("progress");
    e["id"] = hex;
    e["received"] = received;
    e["size"] = size;
    e["direction"] = "in";
    emit_event(std::move(e));
  }
}

boost::asio::awaitable<void> FileTransferState::handle_file_done(const Json& message) {
  const std::string id_text = json::get_string(message, "id").value_or(std::string());
  // The offer may write the id in either case; whichever form the viewer names it by
  // here, it is the same transfer (compared as text, an upper-case offer could never end).
  const auto id = parse_id_hex(id_text);
  std::optional<IncomingTransfer> done;
  {
    auto slot = co_await incoming_.lock();
    if (!*slot || !id || (*slot)->id != *id) co_return;
    done = std::move(*slot);
    slot->reset();
    done->file.close();
  }
  const bool complete = done->received == done->size;
  if (!complete) remove_file(done->path);
  Json e = event(complete ? "received" : "error");
  e["id"] = id_text;
  e["name"] = done->name;
  e["size"] = done->size;
  e["received"] = done->received;
  e["path"] = path_text(done->path);
  emit_event(std::move(e));
}

}  // namespace quelbrin::transfer
