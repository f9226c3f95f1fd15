#pragma once

// The answers a person gave to a page's permission requests, one file for every origin and
// permission ("permissions.json" in the data folder):
//   {"origins": {"https://app.example": {"notifications": "granted"}}}
// Written whole through a sibling file and a rename, so a crash leaves the old or the new
// answers, never half of them. A broken file counts as no answers; it is replaced at the next
// answer. UI thread only.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {

enum class PermissionAnswer { Granted, Denied };

inline constexpr std::string_view permissions_file_name = "permissions.json";

class PermissionStore {
 public:
  // Reads `file` once; a missing, unreadable or broken file starts with no answers.
  explicit PermissionStore(std::filesystem::path file);

  std::optional<PermissionAnswer> answer(std::string_view origin,
                                         std::string_view permission) const;
  // Remembers the answer and writes the file. The answer counts for this run even when the
  // file cannot be written.
  std::expected<void, Error> remember(std::string_view origin, std::string_view permission,
                                      PermissionAnswer answer);
  // Forgets the answers of `origin` (every origin when empty) for `permission` (every permission
  // when empty), and writes the file.
  std::expected<void, Error> forget(std::string_view origin, std::string_view permission);
  // Every answer: origin, then permission.
  const std::map<std::string, std::map<std::string, PermissionAnswer>, std::less<>>& all() const {
    return m_answers;
  }
  // The origins with the answer for `permission`.
  std::map<std::string, PermissionAnswer> answers_for(std::string_view permission) const;

 private:
  std::expected<void, Error> save() const;

  std::filesystem::path m_file;
  std::map<std::string, std::map<std::string, PermissionAnswer>, std::less<>> m_answers;
};

}  // namespace casement
