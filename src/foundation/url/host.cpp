/*
 * Turns the host text of a URL into its serialized form, or into a static error message. Bracketed
 * text is parsed as IPv6 and written back in short form, an opaque host is checked and
 * percent-encoded, and other text is percent-decoded, mapped to ASCII and, if its last label looks
 * like a number, read as IPv4. The number test has to follow the mapping, so that digits written
 * as escapes or as full-width characters reach the IPv4 parser too. The ICU handle behind the
 * mapping is opened on first use and then shared.
 */
#include "foundation/url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

#include "foundation/ascii.hpp"
#include "foundation/url/encoding.hpp"

namespace zorvi::url::detail {
namespace {

constexpr std::uint8_t kForbiddenHost = 1;
constexpr std::uint8_t kForbiddenDomain = 2;

consteval std::array<std::uint8_t, 256> make_forbidden_table() {
  std::array<std::uint8_t, 256> table{};
  // The explicit length of 17 is needed because the literal starts with a NUL byte, at which a
  // view built from the bare pointer would end.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) {
    table[c] = kForbiddenHost | kForbiddenDomain;
  }
  for (int c = 0; c <= 0x1F; ++c) {
    table[c] |= kForbiddenDomain;
  }
  // "%" is refused in domains only: they are already decoded when checked, while an opaque host
  // keeps its escapes as they are.
  table['%'] |= kForbiddenDomain;
  table[0x7F] |= kForbiddenDomain;
  return table;
}

constexpr std::array<std::uint8_t, 256> kForbidden = make_forbidden_table();

bool is_forbidden_host_byte(unsigned char c) {
  return (kForbidden[c] & kForbiddenHost) != 0;
}
bool is_forbidden_domain_byte(unsigned char c) {
  return (kForbidden[c] & kForbiddenDomain) != 0;
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, const char*> parse_ipv6(std::string_view input) {
  constexpr const char* kInvalid = "invalid IPv6 address";
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // The piece index just after the "::", once one was seen. A second "::" is an error, as the
  // split of the zeros between the two would be ambiguous.
  std::optional<int> compress;
  std::size_t pointer = 0;
  // Reads -1 past the end, so the lookahead below needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') {
      return std::unexpected(kInvalid);
    }
    pointer += 2;
    // "::" uses up one piece, which stays zero in the array.
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) {
      return std::unexpected(kInvalid);
    }
    if (at(pointer) == ':') {
      if (compress) {
        return std::unexpected(kInvalid);
      }
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && hex_value(at(pointer)) >= 0) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) {
        return std::unexpected(kInvalid);
      }
      // The digits just read as hex are really the first decimal number of an embedded IPv4
      // address, so go back and read them again. The address fills two pieces, hence the limit of
      // 6 on the index.
      pointer -= length;
      if (piece_index > 6) {
        return std::unexpected(kInvalid);
      }
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::unexpected(kInvalid);
          }
        }
        if (at(pointer) < '0' || at(pointer) > '9') {
          return std::unexpected(kInvalid);
        }
        while (at(pointer) >= '0' && at(pointer) <= '9') {
          unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            // A first digit of 0 is accepted alone; a further digit then finds the value 0 and
            // fails, so "0" passes and "01" does not.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::unexpected(kInvalid);
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return std::unexpected(kInvalid);
          }
          ++pointer;
        }
        // Two decimal numbers share one 16-bit piece: 192 and 168 give 192 * 0x100 + 168 = 0xC0A8.
        // That is why the index moves on after the second and fourth number.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return std::unexpected(kInvalid);
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon must be followed by something: "1:" fails here, whereas in "1::" the second
      // colon is left for the next round.
      if (at(pointer) == -1) {
        return std::unexpected(kInvalid);
      }
    } else if (at(pointer) != -1) {
      return std::unexpected(kInvalid);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2:3" the array holds
    // 1,0,2,3 with compress at 2, so two swaps carry 3 to index 7 and 2 to index 6, leaving zeros
    // between.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::unexpected(kInvalid);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1;
  // Starting at 1 keeps a lone zero piece written out as "0", and the strict comparison below lets
  // the first of two equally long runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) {
      continue;
    }
    ignore0 = false;
    if (i == best_start) {
      // After index 0 the previous piece has already written one colon, so a single one completes
      // the "::"; 1,0,0,0,0,0,0,1 gives "[1::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (piece >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0050 is written "50" and a zero piece
      // "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 ----

// The IPv4 number parser. Values above 2^32 are clamped: every caller rejects them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A plain "0" does not get here empty, since the octal prefix is
  // taken off only when more follows.
  if (input.empty()) {
    return 0;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    unsigned char c = static_cast<unsigned char>(ch);
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix || (radix == 10 && !(c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The clamp keeps the next multiplication within 64 bits however long the input is, and the
    // clamped value still exceeds the largest limit parse_ipv4 sets.
    if (value > (std::uint64_t{1} << 32)) {
      value = (std::uint64_t{1} << 32) + 1;
    }
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    if (input.size() == 1) {
      return false;
    }
    input.remove_suffix(1);
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
    }
    if (digits) {
      return true;
    }
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, const char*> parse_ipv4(std::string_view input) {
  constexpr const char* kInvalid = "invalid IPv4 address";
  if (!input.empty() && input.back() == '.' && input.size() > 1) {
    input.remove_suffix(1);
  }
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) {
      return std::unexpected(kInvalid);
    }
    auto number = parse_ipv4_number(part);
    if (!number) {
      return std::unexpected(kInvalid);
    }
    numbers[count++] = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::unexpected(kInvalid);
    }
  }
  // The last part fills all the bytes the earlier ones leave. "127.1" has count 2, so the last
  // part may go up to 2^24 - 1, and 1 + (127 << 24) is written as 127.0.0.1.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return std::unexpected(kInvalid);
  }
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) {
      out.push_back('.');
    }
  }
  return out;
}

// ---- Domains ----

const UIDNA* uts46() {
  // Opened once, even with several threads arriving together. A failed open is remembered as null,
  // so later calls report the same error without another try.
  static const UIDNA* const instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    const UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &error);
    return U_SUCCESS(error) ? idna : nullptr;
  }();
  return instance;
}

// Looks for a label starting with "xn--" in either case; the 0x20 bit folds the two letters. Such
// labels are ASCII, yet their Punycode still has to be validated by ICU.
bool has_ace_prefix_label(std::string_view domain) {
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return false;
}

std::expected<std::string, const char*> domain_to_ascii(std::string_view domain) {
  // One pass decides whether UTS #46 can be skipped: for an ASCII domain without Punycode labels
  // it only lowers the case.
  std::string result(domain);
  bool all_ascii = true;
  // Stopping halfway leaves the copy partly lowered, which does no harm: the ICU path starts again
  // from the untouched argument.
  for (char& c : result) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      all_ascii = false;
      break;
    }
    c = ascii::lower(c);
  }
  if (!all_ascii || has_ace_prefix_label(result)) {
    const UIDNA* idna = uts46();
    result.clear();
    if (idna == nullptr) {
      return std::unexpected("international domain names unavailable");
    }
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 result.data(), static_cast<int32_t>(result.size()), &info, &error);
      // On overflow ICU returns the length it needs, so the second attempt has a buffer of that
      // size; overflowing again counts as failure.
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(error)) {
        return std::unexpected("invalid international domain name");
      }
      // No DNS length verification and no hyphen checks: the URL Standard asks for neither.
      constexpr std::uint32_t kIgnored =
          UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Problems with the labels are reported in info, apart from the error code, so a call that
      // succeeded may still have found a bad domain.
      if ((info.errors & ~kIgnored) != 0) {
        return std::unexpected("invalid international domain name");
      }
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) {
    return std::unexpected("empty host");
  }
  // Checks the mapped text, not the input, so that a delimiter produced by decoding is caught:
  // "a%2Fb" arrives here as "a/b" and fails.
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::unexpected("invalid domain character");
    }
  }
  return result;
}

}  // namespace

std::expected<std::string, const char*> parse_host(std::string_view input, HostKind kind) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return std::unexpected("invalid IPv6 address");
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::unexpected(address.error());
    }
    return serialize_ipv6(*address);
  }
  // Opaque hosts get no decoding, no lowering of case and no IPv4 reading; "%" passes through
  // unchanged.
  if (kind == HostKind::Opaque) {
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_byte(c)) {
        return std::unexpected("invalid host character");
      }
      append_encoded(out, c, kC0Control);
    }
    return out;
  }
  // Decoding before the mapping makes "ex%61mple" and "example" the same host.
  std::string decoded =
      input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) {
    return ascii;
  }
  if (ends_in_a_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

}  // namespace zorvi::url::detail
