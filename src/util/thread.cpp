#include "util/thread.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/signal_stack.hpp"

namespace quelbrin {

struct Thread::State {
  std::string name;
  std::function<void()> body;
  pthread_t handle{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool joined = false;
  std::optional<PanicInfo> panic;
};

namespace {

void* thread_entry(void* arg) {
  // The entry holds its own reference: the handle may be dropped while the body runs.
  auto* raw = static_cast<std::shared_ptr<Thread::State>*>(arg);
  std::shared_ptr<Thread::State> st = std::move(*raw);
  delete raw;
  ThreadSignalStack signal_stack;
  set_current_thread_name(st->name);
  std::optional<PanicInfo> panic;
  try {
    st->body();
  } catch (...) {
    panic = panic_info_from(std::current_exception(), st->name);
    try {
      run_panic_hook(*panic);
    } catch (...) {
    }
  }
  st->body = nullptr;
  {
    std::lock_guard lk(st->mu);
    st->panic = std::move(panic);
    st->done = true;
  }
  st->cv.notify_all();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& o) noexcept : state_(std::move(o.state_)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (state_) pthread_detach(state_->handle);
    state_ = std::move(o.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (state_) pthread_detach(state_->handle);
}

const std::string& Thread::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

std::optional<PanicInfo> Thread::join() {
  if (!state_) return std::nullopt;
  auto st = std::move(state_);
  pthread_join(st->handle, nullptr);
  std::lock_guard lk(st->mu);
  return std::move(st->panic);
}

bool Thread::join_for(unsigned timeout_ms, std::optional<PanicInfo>* panic) {
  if (!state_) return true;
  {
    std::unique_lock lk(state_->mu);
    if (!state_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return state_->done; })) {
      return false;
    }
  }
  auto p = join();
  if (panic) *panic = std::move(p);
  return true;
}

bool Thread::finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Result<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size) {
  auto st = std::make_shared<Thread::State>();
  st->name = std::move(name);
  st->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* arg = new std::shared_ptr<Thread::State>(st);
  int rc = pthread_create(&st->handle, &attr, thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return make_error(fmt::format("{} (os error {})", std::strerror(rc), rc));
  }
  // The kernel keeps at most 15 bytes of a thread name.
  std::string short_name = st->name.substr(0, 15);
  pthread_setname_np(st->handle, short_name.c_str());
  Thread t;
  t.state_ = std::move(st);
  return t;
}

int run_main_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception(), current_thread_name());
    try {
      run_panic_hook(info);
    } catch (...) {
    }
    std::_Exit(kPanicExitCode);
  }
}

}  // namespace quelbrin
