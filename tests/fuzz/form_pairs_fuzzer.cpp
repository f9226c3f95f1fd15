// Form-urlencoded pairs of sign-in links and the filter that keeps tokens out of URLs that
// leave the native side.

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/auth_params.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)zorvi::parse_form_encoded_pairs(text);
  if (auto kept = zorvi::sanitize_form_encoded_component(text)) {
    for (const auto& [key, value] : zorvi::parse_form_encoded_pairs(*kept))
      FUZZ_CHECK(!zorvi::is_sensitive_auth_param_key(key) || value.empty());
  }
  (void)zorvi::url_text_for_log(text);
  return 0;
}
