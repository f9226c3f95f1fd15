/*
 * Turns a suggested name into a bare file name, claims a name on disk by creating an empty file,
 * and judges whether a file system is out of room. reserve_download_file passes the suggestion
 * through safe_download_name before joining it to the folder.
 */
#include "casement/core/download_target.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace casement {

namespace {

constexpr std::size_t max_name_bytes = 200;
constexpr int max_attempts = 1000;

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  // Either separator ends a directory part: a name from a Windows server may use '\'.
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested = suggested.substr(slash + 1);
  std::string name;
  for (unsigned char c : suggested) {
    if (c < 0x20 || c == 0x7f)
      continue;
    name += static_cast<char>(c);
  }
  // Dots and spaces go in any mix: ". .profile" becomes "profile", and ".." becomes empty and so
  // ends as "download".
  while (!name.empty() && (name.front() == '.' || name.front() == ' '))
    name.erase(0, 1);
  while (!name.empty() && name.back() == ' ')
    name.pop_back();
  if (name.size() > max_name_bytes) {
    auto dot = name.rfind('.');
    // An extension of up to 16 bytes, dot included, survives the cut: a 300-byte ASCII name ending
    // in ".pdf" keeps its first 196 bytes and then ".pdf".
    std::string extension =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = name.substr(0, max_name_bytes - extension.size());
    // Never leave half of a UTF-8 sequence behind.
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
      name.pop_back();
    // Takes the lead byte whose continuation bytes went above, so a character that ended exactly
    // at the cut goes as well.
    if (!name.empty() && (static_cast<unsigned char>(name.back()) & 0x80))
      name.pop_back();
    name += extension;
  }
  return name.empty() ? "download" : name;
}

std::expected<std::filesystem::path, Error> reserve_download_file(
    const std::filesystem::path& folder, std::string_view suggested) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected(
        Error{ErrorKind::Io, "cannot create " + folder.string() + ": " + error.message()});
  const std::string name = safe_download_name(suggested);
  auto dot = name.rfind('.');
  // Splits at the last dot, so the second "a.tar.gz" becomes "a.tar (1).gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? "" : name.substr(dot);
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    auto candidate =
        folder / (attempt == 0 ? name : stem + " (" + std::to_string(attempt) + ")" + extension);
    // "x": fails when the name exists, whatever it is (file, directory or link).
    if (std::FILE* file = std::fopen(candidate.c_str(), "wbx")) {
      std::fclose(file);
      return candidate;
    }
    // Just a taken name is worth another number; other failures would repeat with the next one.
    if (errno != EEXIST)
      return std::unexpected(Error{
          ErrorKind::Io, "cannot create " + candidate.string() + ": " + std::strerror(errno)});
  }
  return std::unexpected(
      Error{ErrorKind::Io, "too many files named like " + name + " in " + folder.string()});
}

bool is_disk_full(const std::filesystem::path& folder, std::uintmax_t still_to_come) {
  // Less than a block or two: what a write that failed for want of space leaves.
  constexpr std::uintmax_t nearly_nothing = 64 * 1024;
  std::error_code error;
  const auto space = std::filesystem::space(folder, error);
  // A failed query counts as not full.
  return !error && space.available < std::max(nearly_nothing, still_to_come);
}

}  // namespace casement
