/*
 * Keeps the answers people gave to permission requests, by origin and then by permission, in
 * memory with a JSON file behind them. The file is read once, in the constructor; after that
 * lookups use the map alone, and every change writes the whole file anew. An empty file path gives
 * a store that works in memory but reports an error on each save.
 */
#include "casement/core/permission_store.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "casement/core/file_write.hpp"
#include "foundation/log.hpp"

namespace casement {

namespace {

constexpr std::uintmax_t max_file_size = 1024 * 1024;

std::string_view answer_text(PermissionAnswer answer) {
  return answer == PermissionAnswer::Granted ? "granted" : "denied";
}

std::optional<PermissionAnswer> parse_answer(const nlohmann::json& value) {
  // Comparing a JSON value that is not a string simply gives false, so a number or null ends up as
  // no answer.
  if (value == "granted")
    return PermissionAnswer::Granted;
  if (value == "denied")
    return PermissionAnswer::Denied;
  return std::nullopt;
}

}  // namespace

PermissionStore::PermissionStore(std::filesystem::path file) : m_file(std::move(file)) {
  std::error_code error;
  if (m_file.empty() || !std::filesystem::exists(m_file, error))
    return;
  auto size = std::filesystem::file_size(m_file, error);
  std::ifstream in(m_file, std::ios::binary);
  std::ostringstream text;
  // A file that is too large or cannot be opened leaves the text empty. That fails to parse, so
  // these cases share the branch for unreadable content below.
  if (!error && size <= max_file_size && in)
    text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  auto origins = json.is_object() ? json.find("origins") : json.end();
  if (json.is_discarded() || !json.is_object() || origins == json.end() || !origins->is_object()) {
    zorvi::log::line("[casement] ignoring the unreadable permissions file ",
                     zorvi::log::escaped(m_file.string()));
    return;
  }
  for (const auto& [origin, permissions] : origins->items()) {
    // Entries of the wrong shape are skipped one by one and the rest still count. The next
    // successful save writes only what was understood.
    if (!permissions.is_object())
      continue;
    for (const auto& [permission, value] : permissions.items()) {
      if (auto answer = parse_answer(value))
        m_answers[origin][permission] = *answer;
    }
  }
}

std::optional<PermissionAnswer> PermissionStore::answer(std::string_view origin,
                                                        std::string_view permission) const {
  auto it = m_answers.find(origin);
  if (it == m_answers.end())
    return std::nullopt;
  auto found = it->second.find(std::string(permission));
  if (found == it->second.end())
    return std::nullopt;
  return found->second;
}

std::expected<void, Error> PermissionStore::remember(std::string_view origin,
                                                     std::string_view permission,
                                                     PermissionAnswer answer) {
  // The map changes before the file does, so the answer holds for this run even when saving fails
  // and an error is returned.
  m_answers[std::string(origin)][std::string(permission)] = answer;
  return save();
}

std::expected<void, Error> PermissionStore::forget(std::string_view origin,
                                                   std::string_view permission) {
  // An empty origin matches every origin and an empty permission every permission, so two empty
  // arguments forget everything.
  for (auto it = m_answers.begin(); it != m_answers.end();) {
    if (!origin.empty() && it->first != origin) {
      ++it;
      continue;
    }
    if (permission.empty())
      it->second.clear();
    else
      it->second.erase(std::string(permission));
    // An origin without answers is removed; erase returns the next entry, which keeps the loop
    // valid.
    it = it->second.empty() ? m_answers.erase(it) : std::next(it);
  }
  return save();
}

std::map<std::string, PermissionAnswer> PermissionStore::answers_for(
    std::string_view permission) const {
  std::map<std::string, PermissionAnswer> answers;
  for (const auto& [origin, permissions] : m_answers) {
    if (auto it = permissions.find(std::string(permission)); it != permissions.end())
      answers.emplace(origin, it->second);
  }
  return answers;
}

std::expected<void, Error> PermissionStore::save() const {
  if (m_file.empty())
    return std::unexpected(Error{ErrorKind::Io, "no data folder for the permissions file"});
  // Starts as an object, so that an empty store still writes the "origins" object the constructor
  // requires.
  nlohmann::json origins = nlohmann::json::object();
  for (const auto& [origin, permissions] : m_answers) {
    for (const auto& [permission, answer] : permissions)
      origins[origin][permission] = answer_text(answer);
  }
  // Owner-only from its creation: the answers tell which sites a person uses.
  return write_file_whole(m_file, nlohmann::json{{"origins", origins}}.dump(2) + "\n", 0600,
                          MissingFolder::Create);
}

}  // namespace casement
