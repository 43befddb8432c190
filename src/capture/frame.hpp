#pragma once
// The frame record of the media pipeline: BGRA pixels, rows top-down, no row padding.
//
// Pixel storage is shared and copy-on-write: copying a frame (the capture loop keeps its
// last raw frame for repeats while the same image travels on) costs a reference, and the
// bytes are duplicated only when one holder writes while another still reads. Buffers of
// frame size come from a small process-wide pool, so a 1080p stream does not map and fault
// in 8 MB of fresh memory for every frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quelbrin::capture {

class FrameBuffer {
 public:
  FrameBuffer() = default;

  // `size` bytes, all zero. A size of 0 gives the empty buffer.
  static FrameBuffer zeroed(std::size_t size);
  // `size` bytes whose content is unspecified: for writers that fill every byte.
  static FrameBuffer uninitialized(std::size_t size);
  static FrameBuffer from_bytes(std::vector<std::uint8_t> bytes);

  const std::uint8_t* data() const { return store_ ? store_->data() : nullptr; }
  std::size_t size() const { return store_ ? store_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

  // Write access. When another holder still shares the bytes they are copied first, so
  // no holder ever sees another one's writes.
  std::uint8_t* mutable_data();
  std::span<std::uint8_t> mutable_bytes() { return {mutable_data(), size()}; }

  // True when both hold the very same bytes (no copy was made between them).
  bool same_storage(const FrameBuffer& other) const { return store_ && store_ == other.store_; }
  // Drops this holder's share; the bytes go back to the pool with the last holder.
  void reset() { store_.reset(); }

 private:
  explicit FrameBuffer(std::shared_ptr<std::vector<std::uint8_t>> s) : store_(std::move(s)) {}
  std::shared_ptr<std::vector<std::uint8_t>> store_;
};

struct CapturedFrame {
  FrameBuffer data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Set once the mouse cursor has been painted into these pixels, so that a frame never
  // receives it twice (a second alpha blend darkens the cursor's shadow and edges).
  bool cursor_drawn = false;
  // When the screen was read into these pixels (a repeat: when it was found unchanged).
  std::chrono::steady_clock::time_point captured{};

  // width × height × 4, computed without overflow.
  std::uint64_t expected_size() const { return std::uint64_t{width} * height * 4; }
  // The data holds exactly width × height × 4 bytes.
  bool well_formed() const { return data.size() == expected_size(); }
};

}  // namespace quelbrin::capture
