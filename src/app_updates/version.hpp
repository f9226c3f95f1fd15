#pragma once

// Semantic versions (semver.org 2.0.0) and their precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/error.hpp"

namespace zorvi::app_updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // Leading "v" characters are ignored; the rest must be a whole semantic version.
  static std::expected<Version, Error> parse(std::string_view text);

  // The normalised text: MAJOR.MINOR.PATCH[-PRE][+BUILD].
  std::string to_string() const;
};

// Precedence: major, minor, patch, then the pre-release (a release ranks above its
// pre-releases), then the build metadata (none ranks below any). Identifiers compare
// numerically when both are digits, a numeric one ranks below an alphanumeric one, others
// compare as ASCII text, and a shorter list ranks below a longer one it starts.
std::strong_ordering compare(const Version& a, const Version& b);

// The version as it goes into an update-check URL: control characters, DEL, "+" and non-ASCII
// bytes percent-encoded.
std::string url_encoded_version(std::string_view text);

}  // namespace zorvi::app_updates
