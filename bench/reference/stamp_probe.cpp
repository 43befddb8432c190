// How long the bench's workload page itself takes to bring a drawn frame onto the X screen,
// run by hand through bench/e2e_bench.mjs (never from CTest):
//   quelbrin_stamp_probe SECONDS
// Reads the stamp row at the top left of the screen (see the workload pages) over and over,
// and for each new stamp notes how old it was when it first showed. Prints one JSON line:
// {"stamps": ..., "reads": ..., "median": ..., "p95": ...} (milliseconds). The agent cannot
// show a frame before it is on the screen, so this is the part of the glass-to-glass figure
// that is the page's and the X server's, not the agent's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kBlock = 40;
constexpr int kBlocks = 26;
constexpr std::int64_t kWrap = std::int64_t{1} << 24;

std::int64_t now_ms_wrapped() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() % kWrap;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                  ZPixmap, nullptr, &shm, kBlocks * kBlock, kBlock);
  if (!image || image->bits_per_pixel != 32) {
    std::fprintf(stderr, "no 32-bit shared-memory image\n");
    return 1;
  }
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kBlock, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (shm.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(d, &shm)) {
    std::fprintf(stderr, "no shared memory\n");
    return 1;
  }
  // The middle pixel of block i, as the viewer page reads it.
  const auto lum = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(image->data) +
                    static_cast<std::size_t>(kBlock / 2) * static_cast<std::size_t>(image->bytes_per_line) +
                    static_cast<std::size_t>(i * kBlock + kBlock / 2) * 4;
    return (p[0] + p[1] + p[2]) / 3;
  };

  std::vector<std::int64_t> ages;
  std::int64_t last = -1;
  unsigned long reads = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes)) break;
    ++reads;
    const std::int64_t now = now_ms_wrapped();
    if (lum(0) < 160 || lum(1) > 96) continue;  // no stamp in view
    std::int64_t stamp = 0;
    for (int i = 0; i < 24; ++i) stamp = stamp * 2 + (lum(2 + i) > 128 ? 1 : 0);
    if (stamp == last) continue;
    last = stamp;
    const std::int64_t age = (now - stamp + kWrap) % kWrap;
    if (age < 10'000) ages.push_back(age);
  }
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  if (ages.empty()) {
    std::fprintf(stderr, "no stamp seen in %lu reads\n", reads);
    return 1;
  }
  std::sort(ages.begin(), ages.end());
  const auto at = [&](double p) { return ages[std::min(ages.size() - 1, static_cast<std::size_t>(p * ages.size()))]; };
  std::printf("{\"stamps\": %zu, \"reads\": %lu, \"median\": %lld, \"p95\": %lld}\n", ages.size(), reads,
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.95)));
  return 0;
}
