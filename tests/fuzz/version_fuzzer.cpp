// Semantic versions from update manifests.

#include <compare>
#include <cstdint>
#include <string_view>

#include "app_updates/version.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvi::app_updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)url_encoded_version(text);
  auto version = Version::parse(text);
  if (!version)
    return 0;
  // The normalised text reads back as the same version.
  const std::string normal = version->to_string();
  auto again = Version::parse(normal);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->to_string() == normal);
  FUZZ_CHECK(compare(*version, *again) == std::strong_ordering::equal);
  return 0;
}
