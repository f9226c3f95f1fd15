/*
 * Turns the JSON answer of an update endpoint into a checked ReleaseManifest and picks one package
 * from it. read_manifest parses the body, then takes the fields one at a time and returns at the
 * first that is missing, mistyped or malformed, so a manifest is handed out complete or not at
 * all. Its package data ends up in either `platforms` or `package`, and select_package relies on
 * that choice when it looks for the caller's keys.
 */
#include "app_updates/manifest.hpp"

#include <nlohmann/json.hpp>

#include <ranges>

#include "foundation/rfc3339.hpp"
#include "foundation/text.hpp"

namespace zorvi::app_updates {
namespace {

using Json = nlohmann::json;

std::string missing_field(std::string_view name) {
  return "the `" + std::string(name) + "` field was not set on the updater response";
}

// Keeps three outcomes apart: an error for a value of another type, an empty optional for a
// missing or null member, and the text otherwise. Callers therefore test the expected first and
// the optional inside it second.
std::expected<std::optional<std::string>, Error> optional_string(const Json& object,
                                                                 const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null())
    return std::nullopt;
  if (!it->is_string())
    return std::unexpected(
        Error{"the `" + std::string(name) + "` field of the updater response is not a string"});
  return it->get<std::string>();
}

std::expected<PackageRef, Error> read_package(const Json& object) {
  auto url = optional_string(object, "url");
  if (!url)
    return std::unexpected(url.error());
  if (!*url)
    return std::unexpected(Error{missing_field("url")});
  auto signature = optional_string(object, "signature");
  if (!signature)
    return std::unexpected(signature.error());
  if (!*signature)
    return std::unexpected(Error{missing_field("signature")});
  return PackageRef{std::move(**url), std::move(**signature)};
}

}  // namespace

std::expected<ReleaseManifest, Error> read_manifest(std::string_view body) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& error) {  // a syntax error, or a number out of range
    return std::unexpected(Error{error.what()});
  }
  if (!json.is_object())
    return std::unexpected(Error{"the updater response is not a JSON object"});

  ReleaseManifest manifest;
  auto version = optional_string(json, "version");
  if (!version)
    return std::unexpected(version.error());
  // `name` is consulted only when `version` is missing or null; a `version` of the wrong type has
  // already failed above. With neither present, the error names `version`.
  if (!*version) {
    version = optional_string(json, "name");
    if (!version)
      return std::unexpected(version.error());
  }
  if (!*version)
    return std::unexpected(Error{missing_field("version")});
  auto parsed = Version::parse(**version);
  if (!parsed)
    return std::unexpected(parsed.error());
  manifest.version = std::move(*parsed);

  auto notes = optional_string(json, "notes");
  if (!notes)
    return std::unexpected(notes.error());
  manifest.notes = notes->value_or("");

  auto pub_date = optional_string(json, "pub_date");
  if (!pub_date)
    return std::unexpected(pub_date.error());
  if (*pub_date && !rfc3339::parse_date_time(**pub_date))
    return std::unexpected(
        Error{"the `pub_date` field of the updater response is not an RFC 3339 date-time"});
  manifest.pub_date = std::move(*pub_date);

  // A null `platforms` counts as absent and falls back to the top-level fields. Once an object is
  // present, even an empty one, the top-level url and signature are not read, and one bad entry
  // fails the whole manifest, whichever platform it is for.
  if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return std::unexpected(
          Error{"the `platforms` field of the updater response is not an object"});
    std::map<std::string, PackageRef> entries;
    for (const auto& [key, value] : platforms->items()) {
      if (!value.is_object())
        return std::unexpected(Error{"the `platforms` entry `" + key + "` is not an object"});
      auto package = read_package(value);
      if (!package)
        return std::unexpected(package.error());
      entries.emplace(key, std::move(*package));
    }
    manifest.platforms = std::move(entries);
  } else {
    auto package = read_package(json);
    if (!package)
      return std::unexpected(package.error());
    manifest.package = std::move(*package);
  }
  return manifest;
}

std::expected<PackageRef, Error> select_package(const ReleaseManifest& manifest,
                                                const std::vector<std::string>& keys) {
  // Without `platforms` the package must be set, as read_manifest guarantees; a manifest built by
  // hand with neither would dereference an empty optional here.
  if (!manifest.platforms)
    return *manifest.package;
  for (const auto& key : keys)
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end())
      return it->second;
  const std::string tried = text::join(
      keys | std::views::transform([](const std::string& key) { return '"' + key + '"'; }), ", ");
  return std::unexpected(Error{"None of the fallback platforms `[" + tried +
                               "]` were found in the response `platforms` object"});
}

}  // namespace zorvi::app_updates
