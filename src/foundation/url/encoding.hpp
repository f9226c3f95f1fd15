#pragma once

// Byte-level helpers shared by the URL parser, the host parser and form-urlencoded: the
// percent-encode sets, percent-encoding and -decoding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::url::detail {

// Each percent-encode set is a bit; a byte belongs to a set when its bit is on in the table.
enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
  kComponent = 1 << 6,
  kFormUrlencoded = 1 << 7,
};

consteval std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  auto add = [&](std::uint8_t set, std::string_view chars) {
    for (char c : chars) {
      table[static_cast<unsigned char>(c)] |= set;
    }
  };
  // Every set includes the C0 controls and everything above U+007E (each UTF-8 byte of such a
  // code point is at least 0x80, so encoding per byte gives the per-code-point result).
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) {
      table[c] = 0xFF;
    }
  }
  add(kFragment, " \"<>`");
  constexpr std::uint8_t query =
      kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kFormUrlencoded;
  add(query, " \"#<>");
  add(kSpecialQuery, "'");
  constexpr std::uint8_t path = kPath | kUserinfo | kComponent | kFormUrlencoded;
  add(path, "?^`{}");
  constexpr std::uint8_t userinfo = kUserinfo | kComponent | kFormUrlencoded;
  add(userinfo, "/:;=@[\\]|");
  constexpr std::uint8_t component = kComponent | kFormUrlencoded;
  add(component, "$%&+,");
  add(kFormUrlencoded, "!'()~");
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, std::uint8_t set) {
  return (kEncodeTable[c] & set) != 0;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

inline void append_encoded(std::string& out, unsigned char c, std::uint8_t set) {
  if (in_set(c, set)) {
    append_percent_encoded_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends runs that need no encoding in one piece.
inline void append_encoded(std::string& out, std::string_view text, std::uint8_t set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (in_set(c, set)) {
      out.append(text.substr(run, i - run));
      append_percent_encoded_byte(out, c);
      run = i + 1;
    }
  }
  out.append(text.substr(run));
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Percent-decodes bytes: "%" followed by two hex digits becomes that byte, anything else stays.
std::string percent_decode(std::string_view input);

}  // namespace zorvi::url::detail
