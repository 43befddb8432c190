#pragma once
// Where received files go and what they are called. Every name a viewer offers is
// untrusted: the cleaned name is always one plain component inside the receive folder.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quelbrin::transfer {

// The last component of `name` read as a Windows path ("/" and "\" separate, a leading
// drive is dropped), with the characters Windows refuses in names, the control characters
// and the format characters (the bidirectional controls among them) replaced by "_";
// "file" when nothing usable is left.
std::string sanitize_file_name(std::string_view name);

// True when anything is at `path`, a dangling link included: a received file is never
// created through or over what is there.
bool name_taken(const std::filesystem::path& path);

// $USERPROFILE/Downloads/Quelbrin, else $HOME/Downloads/Quelbrin, else
// ./Downloads/Quelbrin. A variable that is set but empty counts as set.
std::filesystem::path receive_folder();

// `folder/name` when not taken, else "stem (n).ext" for the first free n of 1..999, else
// "stem-xxxxxxxx.ext" with 8 random hex digits.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, const std::string& name);

// The path's text for the window; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quelbrin::transfer
