// The fuzz targets' entry in the normal build: every file of the corpus folders given, then
// a fixed number of mutations of them (byte flips, truncations, insertions, splices) from a
// fixed seed, each handed to LLVMFuzzerTestOneInput. A crash or a sanitizer report fails the
// test; the same inputs come every run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enough to reach past the seeds' own paths, few enough to keep the unit label quick.
constexpr int kMutationsPerSeed = 200;
constexpr std::uint32_t kSeed = 0x5eed1234;

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void run(const Bytes& b) { LLVMFuzzerTestOneInput(b.data(), b.size()); }

Bytes mutate(const std::vector<Bytes>& seeds, const Bytes& base, std::mt19937& rng) {
  Bytes out = base;
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t(rng() % n); };
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ':', ',', '\n', '0', '-'};
  const int steps = 1 + int(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:  // flip one bit
        if (!out.empty()) out[pick(out.size())] ^= std::uint8_t(1u << (rng() % 8));
        break;
      case 1:  // cut the end off
        out.resize(pick(out.size() + 1));
        break;
      case 2:  // drop a run
        if (!out.empty()) {
          std::size_t at = pick(out.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(16, out.size() - at));
          out.erase(out.begin() + long(at), out.begin() + long(at + len));
        }
        break;
      case 3:  // insert an interesting byte
        out.insert(out.begin() + long(pick(out.size() + 1)), kInteresting[pick(sizeof kInteresting)]);
        break;
      case 4: {  // splice in a piece of another seed
        const Bytes& other = seeds[pick(seeds.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size());
        std::size_t len = 1 + pick(other.size() - from);
        out.insert(out.begin() + long(pick(out.size() + 1)), other.begin() + long(from),
                   other.begin() + long(from + len));
        break;
      }
      default:  // duplicate a run
        if (!out.empty()) {
          std::size_t at = pick(out.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(32, out.size() - at));
          Bytes piece(out.begin() + long(at), out.begin() + long(at + len));
          out.insert(out.begin() + long(pick(out.size() + 1)), piece.begin(), piece.end());
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p = argv[i];
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(read_all(f));
    } else {
      seeds.push_back(read_all(p));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "replay: no corpus files\n");
    return 1;
  }
  run({});
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(kSeed);
  for (const auto& s : seeds) {
    for (int i = 0; i < kMutationsPerSeed; ++i) run(mutate(seeds, s, rng));
  }
  std::printf("replay: %zu seeds, %zu inputs\n", seeds.size(), 1 + seeds.size() * (1 + kMutationsPerSeed));
  return 0;
}
