#include "transfer/file_names.hpp"

#include <sys/stat.h>

#include <vector>

#include "transfer/file_chunk.hpp"
#include "util/env.hpp"

namespace quelbrin::transfer {

namespace {

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) len = 3;
  else if (c >= 0xf0 && c <= 0xf4) len = 4;
  else return 0;
  if (i + len > s.size()) return 0;
  return env::is_valid_utf8(s.substr(i, len)) ? len : 0;
}

// The code point of a valid UTF-8 sequence.
char32_t code_point(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// Unicode's format characters (general category Cf, Unicode 15). They draw nothing, and the
// bidirectional ones reorder what follows them: "rapor\u202Etxt.exe" shows as
// "raporexe.txt" in a file manager.
bool is_format_character(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& r : kFormat) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

bool is_replaced(std::string_view seq) {
  const char32_t c = code_point(seq);
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return is_format_character(c);
  }
}

}  // namespace

bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string sanitize_file_name(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) last = name.substr(start, i - start);
      start = i + 1;
    }
  }
  if (last.empty() || last == "." || last == "..") return "file";

  std::string out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    const std::size_t len = utf8_sequence_length(last, i);
    if (len == 0) {
      // Names come from JSON text and are UTF-8; a stray byte is treated as unusable.
      out.push_back('_');
      ++i;
      continue;
    }
    const std::string_view seq = last.substr(i, len);
    if (is_replaced(seq)) out.push_back('_');
    else out.append(seq);
    i += len;
  }
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

std::filesystem::path receive_folder() {
  std::filesystem::path base;
  if (auto profile = env::text("USERPROFILE")) base = *profile;
  else if (auto home = env::text("HOME")) base = *home;
  else base = ".";
  return base / "Downloads" / "Quelbrin";
}

std::filesystem::path unique_file_path(const std::filesystem::path& folder, const std::string& name) {
  const auto direct = folder / name;
  if (!name_taken(direct)) return direct;
  std::string stem = name;
  std::string ext;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!name_taken(candidate)) return candidate;
  }
  return folder / (stem + "-" + id_hex(random_transfer_id()).substr(0, 8) + ext);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = utf8_sequence_length(raw, i);
    if (len == 0) {
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace quelbrin::transfer
