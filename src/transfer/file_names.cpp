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

bool is_replaced(std::string_view seq) {
  if (seq.size() == 1) {
    const auto c = static_cast<unsigned char>(seq[0]);
    if (c < 0x20 || c == 0x7f) return true;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
      default:
        return false;
    }
  }
  // U+0080 to U+009F: C2 80 .. C2 9F
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xc2 && static_cast<unsigned char>(seq[1]) <= 0x9f;
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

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
  if (!exists_following_links(direct)) return direct;
  std::string stem = name;
  std::string ext;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists_following_links(candidate)) return candidate;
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
