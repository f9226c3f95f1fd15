/*
 * Converts bytes to padded Base64 text and back through lookup tables computed at compile time.
 * The encoder sizes its string first and lets the raw-buffer writer fill it, taking three bytes at
 * a time as two 12-bit table lookups and then padding a remainder of one or two bytes. The decoder
 * settles length and padding up front, runs the groups before the last through four pre-shifted
 * tables, and handles the last group symbol by symbol because only there may padding stand.
 * Failures come back as a message, with no partial output.
 */
#include "foundation/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace zorvi::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  // Stops at 64 so that the array's terminating NUL stays invalid; "=" is not in the alphabet
  // either, so misplaced padding fails like any foreign character.
  for (std::uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto decode_table = make_decode_table();

// Two symbols for every 12 bits: half the lookups of one symbol per 6 bits.
constexpr std::array<char, 8192> make_pair_table() {
  std::array<char, 8192> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = alphabet[i >> 6];
    table[2 * i + 1] = alphabet[i & 63];
  }
  return table;
}

constexpr auto pair_table = make_pair_table();

// Each symbol's value already at its place in a group's 24 bits; an invalid symbol sets bit 24,
// so one test covers a whole group.
constexpr std::uint32_t invalid_group = 1u << 24;

constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint8_t value = decode_table[c];
    table[c] = value == invalid ? invalid_group : static_cast<std::uint32_t>(value) << shift;
  }
  return table;
}

constexpr auto decode_0 = make_shifted_table(18);
constexpr auto decode_1 = make_shifted_table(12);
constexpr auto decode_2 = make_shifted_table(6);
constexpr auto decode_3 = make_shifted_table(0);

DecodeError invalid_symbol(std::string_view text, std::size_t offset) {
  return {"invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
          " at offset " + std::to_string(offset)};
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Every byte is written below, so the buffer is not cleared first.
  // The count is returned as computed here: g++ 12's library hands the callback the capacity.
  const std::size_t length = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(length, [&](char* start, std::size_t) {
    encode_into(bytes, start);
    return length;
  });
  return out;
}

void encode_into(std::string_view bytes, char* o) {
  // Unsigned, because a byte from 0x80 up held in a signed char would sign-extend and spill ones
  // over its neighbours in the OR below.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "Man" v is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give
    // "Fu".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, &pair_table[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pair_table[2 * (v & 0xFFF)], 2);
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte fills one symbol and two bits of the next, whose other four bits stay zero as
    // decode demands: "M" becomes "TQ==".
    const std::uint32_t v = in[i] << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::expected<std::string, DecodeError> decode(std::string_view text) {
  // Together with the empty check, this guarantees at least four symbols, so the subtractions from
  // the size below cannot wrap.
  if (text.size() % 4 != 0) {
    return std::unexpected(DecodeError{"invalid length " + std::to_string(text.size()) +
                                       ": padded Base64 comes in groups of four symbols"});
  }
  if (text.empty())
    return std::string();

  std::size_t padding = 0;
  if (text.back() == '=')
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full_end = text.size() - 4;  // start of the last group

  std::string out;
  // Every byte is written below unless decoding fails, and then the buffer is dropped.
  const std::size_t length = text.size() / 4 * 3 - padding;
  out.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());

  for (std::size_t i = 0; i < full_end; i += 4) {
    const std::uint32_t v =
        decode_0[in[i]] | decode_1[in[i + 1]] | decode_2[in[i + 2]] | decode_3[in[i + 3]];
    // The four values occupy separate bits below bit 24, so only an invalid symbol can set it; the
    // rescan then finds the first one for the message.
    if (v & invalid_group) {
      for (std::size_t k = i; k < i + 4; ++k) {
        if (decode_table[in[k]] == invalid)
          return std::unexpected(invalid_symbol(text, k));
      }
    }
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }

  // The last group: 4 - padding symbols, then the padding.
  const std::size_t symbols = 4 - padding;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t at = full_end + k;
    if (k < symbols) {
      // An "=" ahead of the counted padding is caught here: "A=B=" has padding 1 and fails at
      // offset 1.
      const std::uint8_t s = decode_table[in[at]];
      if (s == invalid)
        return std::unexpected(invalid_symbol(text, at));
      v |= static_cast<std::uint32_t>(s) << (18 - 6 * k);
    }
  }
  // Two symbols carry 12 bits but yield one byte, so four bits are left over: "TR==" gives
  // 0x4D1000 and is refused, while "TQ==" passes.
  if (padding == 2 && (v & 0xFFFF) != 0) {
    return std::unexpected(DecodeError{"invalid last symbol at offset " +
                                       std::to_string(full_end + 1) + ": nonzero trailing bits"});
  }
  // Three symbols carry 18 bits for two bytes, leaving the third symbol's low two bits, which land
  // in bits 6 and 7.
  if (padding == 1 && (v & 0xFF) != 0) {
    return std::unexpected(DecodeError{"invalid last symbol at offset " +
                                       std::to_string(full_end + 2) + ": nonzero trailing bits"});
  }
  *o++ = static_cast<unsigned char>(v >> 16);
  if (padding < 2)
    *o++ = static_cast<unsigned char>(v >> 8);
  if (padding < 1)
    *o++ = static_cast<unsigned char>(v);
  return out;
}

}  // namespace zorvi::base64
