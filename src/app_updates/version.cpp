/*
 * Parses version text into parts, orders two versions, and writes them back as plain or URL-ready
 * text. Version::parse cuts from the back, build metadata first, then the pre-release, then the
 * three core numbers, while compare weighs the same parts from the front. Identifiers stay text
 * throughout, so numeric ones of any length can be compared without overflow.
 */
#include "app_updates/version.hpp"

#include <algorithm>
#include <charconv>

#include "foundation/text.hpp"

namespace zorvi::app_updates {
namespace {

// Empty text is not a number, which lets callers read the first character after this test.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts "0" but not "01". `whole` serves only the error message, which quotes the full input.
std::expected<std::uint64_t, Error> parse_number(std::string_view text, std::string_view whole) {
  std::uint64_t value = 0;
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
    return std::unexpected(Error{"invalid semantic version: " + std::string(whole)});
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range and is
  // rejected here.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(Error{"invalid semantic version: " + std::string(whole)});
  return value;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = is_digits(a);
  bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Leading zeros (allowed in build metadata) do not change the value; the longer spelling
    // ranks higher so that distinct texts never compare equal.
    std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    // The min covers text made of zeros only, where the search returns npos and substr would
    // throw; "000" becomes an empty value.
    std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // With zeros stripped, more digits means a larger number: "9" ranks below "10" by length
    // alone. At equal length, text order is numeric order. "7" and "007" tie on both and fall to
    // the full length.
    if (auto order = a_value.size() <=> b_value.size(); order != 0)
      return order;
    if (auto order = a_value.compare(b_value) <=> 0; order != 0)
      return order;
    return a.size() <=> b.size();
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first difference decides, and a list that runs out first ranks lower: "alpha" comes before
// "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto order = compare_identifier(a[i], b[i]); order != 0)
      return order;
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, Error> Version::parse(std::string_view text) {
  const std::string_view whole = text;
  auto invalid = [&] {
    return std::unexpected(Error{"invalid semantic version: " + std::string(whole)});
  };
  while (text.starts_with('v'))
    text.remove_prefix(1);

  Version version;
  // The build part is cut first because it may contain "-": in "1.0.0+a-b" the dash belongs to the
  // metadata. A second "+" stays inside an identifier and is rejected there.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view identifier : text::split(text.substr(plus + 1), ".")) {
      if (!is_identifier(identifier))
        return invalid();
      version.build.emplace_back(identifier);
    }
    text = text.substr(0, plus);
  }
  // Splits at the first dash only, so "1.0.0-a-b" has the single identifier "a-b".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view identifier : text::split(text.substr(dash + 1), ".")) {
      // Numeric pre-release identifiers may not have leading zeros, though build ones may:
      // "1.0.0-01" fails and "1.0.0+01" passes.
      if (!is_identifier(identifier) ||
          (is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0'))
        return invalid();
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  auto core = text::split(text, ".");
  if (core.size() != 3)
    return invalid();
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(core[i], whole);
    if (!number)
      return std::unexpected(number.error());
    *fields[i] = *number;
  }
  return version;
}

std::string Version::to_string() const {
  std::string text =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty())
    text += '-' + text::join(pre_release, ".");
  if (!build.empty())
    text += '+' + text::join(build, ".");
  return text;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0)
    return order;
  if (auto order = a.minor <=> b.minor; order != 0)
    return order;
  if (auto order = a.patch <=> b.patch; order != 0)
    return order;
  // An empty pre-release ranks highest, the reverse of what compare_identifiers gives for an empty
  // list, so it is settled first: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0)
    return order;
  // Here the plain list order is wanted: 1.0.0 ranks below 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

std::string url_encoded_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside the hex table.
    // "1.0.0+5" becomes "1.0.0%2B5".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace zorvi::app_updates
