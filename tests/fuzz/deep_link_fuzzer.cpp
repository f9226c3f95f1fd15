// zorvi:// links as the desktop hands them over, mapped to a page under the app origin.

#include <cstdint>
#include <string_view>

#include "bridge/auth_params.hpp"
#include "bridge/deep_link_mapping.hpp"
#include "foundation/url/url.hpp"
#include "fuzz_check.hpp"

namespace {
constexpr std::string_view app_origin = "https://app.zorvi.example";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = zorvi::url::Url::parse(text);
  if (!link)
    return 0;
  static const zorvi::url::Url origin = *zorvi::url::Url::parse(app_origin);
  (void)zorvi::deep_link_segments(*link);
  for (bool sanitize : {false, true}) {
    const zorvi::url::Url mapped = zorvi::map_deep_link_to_remote_internal(*link, sanitize, origin);
    // Whatever the link says, it never leads off the app origin.
    FUZZ_CHECK(mapped.origin() == app_origin);
    auto again = zorvi::url::Url::parse(mapped.href());
    FUZZ_CHECK(again && again->href() == mapped.href());
    if (sanitize) {
      for (const auto& part : {mapped.query(), mapped.fragment()}) {
        for (const auto& [key, value] : zorvi::parse_form_encoded_pairs(part))
          FUZZ_CHECK(!zorvi::is_sensitive_auth_param_key(key) || value.empty());
      }
    }
  }
  return 0;
}
