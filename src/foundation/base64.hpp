#pragma once

#include <expected>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), always padded with "=".
namespace zorvi::base64 {

struct DecodeError {
  std::string message;
};

std::string encode(std::string_view bytes);

// Writes the encoding of `bytes` to `out`, which has room for (size + 2) / 3 * 4 characters.
void encode_into(std::string_view bytes, char* out);

// Strict decoding: the length must be a multiple of four, "=" may only close the text, no
// white space or other characters are skipped, and the unused low bits of the last symbol
// must be zero, so that every byte string has exactly one accepted encoding.
std::expected<std::string, DecodeError> decode(std::string_view text);

}  // namespace zorvi::base64
