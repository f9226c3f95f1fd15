/*
 * Turns clock times and RFC 3339 text into instants of whole seconds plus nanoseconds. Parsing
 * runs a small cursor over the text from left to right and gives up with an empty result at the
 * first piece that does not fit. The ranges of the date and time of day are checked once the whole
 * text has matched; then the fields become a count of seconds and the offset is subtracted.
 */
#include "foundation/rfc3339.hpp"

#include <cstddef>

#include "foundation/utf8.hpp"

namespace zorvi::rfc3339 {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_pos == m_text.size(); }

  // Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    // Relies on m_pos not being past the end: the subtraction is unsigned and would wrap to a huge
    // count.
    if (m_text.size() - m_pos < count)
      return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = m_text[m_pos + i];
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
    m_pos += count;
    return value;
  }

  bool literal(char expected) {
    if (at_end() || m_text[m_pos] != expected)
      return false;
    ++m_pos;
    return true;
  }

  std::optional<char> next() {
    if (at_end())
      return std::nullopt;
    return m_text[m_pos++];
  }

  std::optional<char> peek() const {
    if (at_end())
      return std::nullopt;
    return m_text[m_pos];
  }

  // One character of UTF-8 text: a well-formed sequence of one to four bytes.
  bool utf8_character() {
    std::size_t length = utf8::sequence_length(m_text, m_pos);
    m_pos += length;
    return length > 0;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

Instant from_time_point(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Rounds down rather than toward zero, so the remainder stays non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto whole = floor<seconds>(since_epoch);
  return {whole.count(), static_cast<std::uint32_t>((since_epoch - whole).count())};
}

Instant add_seconds(Instant instant, std::int64_t seconds) {
  instant.seconds += seconds;
  return instant;
}

std::optional<Instant> parse_date_time(std::string_view text) {
  using namespace std::chrono;
  Reader reader(text);

  auto year = reader.digits(4);
  if (!year || !reader.literal('-'))
    return std::nullopt;
  auto month = reader.digits(2);
  if (!month || !reader.literal('-'))
    return std::nullopt;
  auto day = reader.digits(2);
  if (!day)
    return std::nullopt;
  if (!reader.utf8_character())
    return std::nullopt;  // "T", "t", " " or any other one character
  auto hour = reader.digits(2);
  if (!hour || !reader.literal(':'))
    return std::nullopt;
  auto minute = reader.digits(2);
  if (!minute || !reader.literal(':'))
    return std::nullopt;
  auto second = reader.digits(2);
  if (!second)
    return std::nullopt;

  std::uint32_t fraction = 0;
  if (reader.literal('.')) {
    int count = 0;
    while (auto c = reader.peek()) {
      if (*c < '0' || *c > '9')
        break;
      reader.next();
      // Later digits are still consumed and counted but no longer added, so the value stays at or
      // below 999999999 and fits 32 bits.
      if (count < 9)
        fraction = fraction * 10 + static_cast<std::uint32_t>(*c - '0');
      ++count;
    }
    if (count == 0)
      return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves 25 with count 2, and seven more factors
    // of ten give 250000000.
    for (; count < 9; ++count)
      fraction *= 10;
  }

  std::int64_t offset_seconds = 0;
  auto designator = reader.next();
  if (!designator)
    return std::nullopt;
  if (*designator == '+' || *designator == '-') {
    auto offset_hour = reader.digits(2);
    if (!offset_hour || !reader.literal(':'))
      return std::nullopt;
    auto offset_minute = reader.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59)
      return std::nullopt;
    offset_seconds = (*offset_hour * 60 + *offset_minute) * 60;
    if (*designator == '-')
      offset_seconds = -offset_seconds;
  } else if (*designator != 'Z' && *designator != 'z') {
    return std::nullopt;
  }
  if (!reader.at_end())
    return std::nullopt;

  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // Must come before the conversion to days, which gives no meaningful day for a month such as 13.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;

  std::int64_t days = sys_days(date).time_since_epoch().count();
  // For 1970-01-02T01:00:00+01:00 this is 86400 + 3600 = 90000, and taking off the offset of 3600
  // leaves 86400.
  std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  return Instant{local - offset_seconds, fraction};
}

}  // namespace zorvi::rfc3339
