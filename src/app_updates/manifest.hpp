#pragma once

// The release manifest an update endpoint answers with, and the package it names for us.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/error.hpp"
#include "app_updates/version.hpp"

namespace zorvi::app_updates {

struct PackageRef {
  std::string url;
  std::string signature;  // base64 of a whole .minisig file
};

struct ReleaseManifest {
  Version version;
  std::string notes;
  std::optional<std::string> pub_date;  // RFC 3339, as sent
  // Either a "platforms" object (used whenever present) or the top-level url and signature.
  std::optional<std::map<std::string, PackageRef>> platforms;
  std::optional<PackageRef> package;
};

// Reads a response body as a manifest. Unknown members are ignored.
std::expected<ReleaseManifest, Error> read_manifest(std::string_view body);

// The package for the first of `keys` present in "platforms", else the top-level one.
std::expected<PackageRef, Error> select_package(const ReleaseManifest& manifest,
                                                const std::vector<std::string>& keys);

}  // namespace zorvi::app_updates
