#include "capture/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace quelbrin::capture {
namespace {

// Buffers below this size are cheap to allocate and not worth keeping.
constexpr std::size_t kPoolMinBytes = 256 * 1024;
// A capture thread, an encode thread and the last raw frame hold at most a handful of
// frame buffers per session; anything beyond this is freed. The byte bound keeps an idle
// agent from sitting on 4K buffers (33 MB each) after its sessions ended.
constexpr std::size_t kPoolMaxBuffers = 8;
constexpr std::size_t kPoolMaxBytes = 128u << 20;

using Bytes = std::vector<std::uint8_t>;

class BufferPool {
 public:
  Bytes* take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(free_.begin(), free_.end(), [size](const Bytes* b) { return b->size() == size; });
      if (it != free_.end()) {
        Bytes* b = *it;
        free_.erase(it);
        bytes_ -= b->size();
        return b;
      }
    }
    return new Bytes(size);
  }

  void give_back(Bytes* b) noexcept {
    std::lock_guard lock(mu_);
    free_.push_back(b);
    bytes_ += b->size();
    // The oldest are the likeliest to be stale after a screen or size change.
    while (!free_.empty() && (free_.size() > kPoolMaxBuffers || bytes_ > kPoolMaxBytes)) {
      bytes_ -= free_.front()->size();
      delete free_.front();
      free_.erase(free_.begin());
    }
  }

 private:
  std::mutex mu_;
  std::vector<Bytes*> free_;
  std::size_t bytes_ = 0;
};

// Never destroyed: buffers may come back from threads that outlive static destruction.
BufferPool& pool() {
  static BufferPool* p = new BufferPool;
  return *p;
}

std::shared_ptr<Bytes> pooled(std::size_t size) {
  if (size < kPoolMinBytes) return std::make_shared<Bytes>(size);
  Bytes* raw = pool().take(size);
  return std::shared_ptr<Bytes>(raw, [](Bytes* b) { pool().give_back(b); });
}

}  // namespace

FrameBuffer FrameBuffer::zeroed(std::size_t size) {
  if (size == 0) return {};
  auto s = pooled(size);
  std::memset(s->data(), 0, size);
  return FrameBuffer(std::move(s));
}

FrameBuffer FrameBuffer::uninitialized(std::size_t size) {
  if (size == 0) return {};
  return FrameBuffer(pooled(size));
}

FrameBuffer FrameBuffer::from_bytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return FrameBuffer(std::make_shared<Bytes>(std::move(bytes)));
}

std::uint8_t* FrameBuffer::mutable_data() {
  if (!store_) return nullptr;
  if (store_.use_count() > 1) {
    auto copy = pooled(store_->size());
    std::memcpy(copy->data(), store_->data(), store_->size());
    store_ = std::move(copy);
  } else {
    // The last other holder may have just let go on another thread; its reads of the bytes
    // must be complete before this holder writes them.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return store_->data();
}

}  // namespace quelbrin::capture
