#include "transfer/file_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/rand.h>

#include "util/hex.hpp"

namespace quelbrin::transfer {

std::string id_hex(const TransferId& id) { return to_hex(id); }

std::optional<TransferId> parse_id_hex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  TransferId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

TransferId random_transfer_id() {
  TransferId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // Ids only need to differ between transfers, not to be secret.
    std::random_device rd;
    for (auto& b : id) b = static_cast<std::uint8_t>(rd());
  }
  return id;
}

std::optional<ChunkView> parse_chunk(std::string_view frame) {
  if (frame.size() < kChunkHeaderSize) return std::nullopt;
  ChunkView v;
  std::memcpy(v.id.data(), frame.data(), v.id.size());
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + 16;
  v.index = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
            std::uint32_t{p[3]};
  v.payload = frame.substr(kChunkHeaderSize);
  return v;
}

std::vector<std::uint8_t> build_chunk(const TransferId& id, std::uint32_t index,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(kChunkHeaderSize + payload.size());
  std::memcpy(frame.data(), id.data(), id.size());
  frame[16] = static_cast<std::uint8_t>(index >> 24);
  frame[17] = static_cast<std::uint8_t>(index >> 16);
  frame[18] = static_cast<std::uint8_t>(index >> 8);
  frame[19] = static_cast<std::uint8_t>(index);
  if (!payload.empty()) std::memcpy(frame.data() + kChunkHeaderSize, payload.data(), payload.size());
  return frame;
}

}  // namespace quelbrin::transfer
