// RFC 3339 date-times, as the token expiry and the update manifest's date arrive.

#include <cstdint>
#include <string_view>

#include "foundation/rfc3339.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto instant = zorvi::rfc3339::parse_date_time(text))
    FUZZ_CHECK(instant->nanoseconds < 1'000'000'000u);
  return 0;
}
