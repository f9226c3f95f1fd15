#include "foundation/base64.hpp"

#include <array>
#include <cstdint>

namespace zorvi::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto decode_table = make_decode_table();

DecodeError invalid_symbol(std::string_view text, std::size_t offset) {
  return {"invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
          " at offset " + std::to_string(offset)};
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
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
  return out;
}

std::expected<std::string, DecodeError> decode(std::string_view text) {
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
  out.resize(text.size() / 4 * 3 - padding);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());

  for (std::size_t i = 0; i < full_end; i += 4) {
    const std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]],
                       c = decode_table[in[i + 2]], d = decode_table[in[i + 3]];
    if ((a | b | c | d) & 0xC0) {  // only an invalid symbol sets the high bits
      for (std::size_t k = i; k < i + 4; ++k) {
        if (decode_table[in[k]] == invalid)
          return std::unexpected(invalid_symbol(text, k));
      }
    }
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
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
      const std::uint8_t s = decode_table[in[at]];
      if (s == invalid)
        return std::unexpected(invalid_symbol(text, at));
      v |= static_cast<std::uint32_t>(s) << (18 - 6 * k);
    }
  }
  if (padding == 2 && (v & 0xFFFF) != 0) {
    return std::unexpected(DecodeError{"invalid last symbol at offset " +
                                       std::to_string(full_end + 1) + ": nonzero trailing bits"});
  }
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
