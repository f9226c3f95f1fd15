#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

// RFC 3339 date-times, parsed to an instant with nanosecond resolution.
namespace zorvi::rfc3339 {

// A UTC instant. Seconds and nanoseconds are kept apart so that the years 0000 to 9999 all fit;
// a single 64-bit count of nanoseconds only spans about 1678 to 2262.
struct Instant {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0 to 999999999
  auto operator<=>(const Instant&) const = default;
};

Instant from_time_point(std::chrono::system_clock::time_point time);
Instant add_seconds(Instant instant, std::int64_t seconds);

// Parses the whole text as an RFC 3339 date-time:
//   YYYY-MM-DD <any one character> hh:mm:ss [.fraction] (Z | z | +hh:mm | -hh:mm)
// and returns the instant it names, with its offset applied. Nothing may precede or follow it.
// Digits past the ninth of a fraction are dropped. A leap second (ss = 60) names the instant
// one second after ss = 59.
std::optional<Instant> parse_date_time(std::string_view text);

}  // namespace zorvi::rfc3339
