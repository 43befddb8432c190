#pragma once
// The binary frame of the "files" channel and the transfer id it starts with:
//   16 bytes id | 4 bytes chunk index, big-endian | payload
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelbrin::transfer {

using TransferId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kChunkHeaderSize = 20;

// 32 lower-case hex digits, high nibble first.
std::string id_hex(const TransferId& id);
// Hex digits of either case; nothing unless they make exactly 16 bytes.
std::optional<TransferId> parse_id_hex(std::string_view text);
// 16 bytes from the system's random generator.
TransferId random_transfer_id();

struct ChunkView {
  TransferId id{};
  std::uint32_t index = 0;
  std::string_view payload;  // points into the frame
};

// Nothing for a frame shorter than its header.
std::optional<ChunkView> parse_chunk(std::string_view frame);
// A frame of exactly header + payload bytes.
std::vector<std::uint8_t> build_chunk(const TransferId& id, std::uint32_t index, std::span<const std::uint8_t> payload);

}  // namespace quelbrin::transfer
