// Request records as a page sends them to the native proxy.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/http_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    return 0;
  (void)zorvi::read_native_http_request(value);
  return 0;
}
