#include "foundation/utf8.hpp"

namespace zorvi::utf8 {
namespace {

// How many bytes follow a lead byte, and the allowed range of the first of them; need is -1
// for a byte that cannot start a sequence.
struct Lead {
  int need;
  unsigned char low;
  unsigned char high;
};

Lead classify(unsigned char b) {
  if (b < 0x80)
    return {0, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF)
    return {1, 0x80, 0xBF};
  if (b == 0xE0)
    return {2, 0xA0, 0xBF};
  if (b == 0xED)
    return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF)
    return {2, 0x80, 0xBF};
  if (b == 0xF0)
    return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3)
    return {3, 0x80, 0xBF};
  if (b == 0xF4)
    return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// Bytes consumed from `pos`: the whole sequence when well-formed (`complete` true), otherwise
// the maximal ill-formed subpart, at least one byte.
std::size_t scan(std::string_view text, std::size_t pos, bool& complete) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  Lead lead = classify(s[pos]);
  if (lead.need < 0) {
    complete = false;
    return 1;
  }
  std::size_t j = pos + 1;
  int got = 0;
  unsigned char low = lead.low;
  unsigned char high = lead.high;
  while (got < lead.need && j < text.size() && s[j] >= low && s[j] <= high) {
    ++j;
    ++got;
    low = 0x80;
    high = 0xBF;
  }
  complete = got == lead.need;
  return j - pos;
}

// The code point of a well-formed sequence of `length` bytes at `pos`.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  static constexpr unsigned char lead_mask[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = s[0] & lead_mask[length - 1];
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (s[i] & 0x3F);
  return c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size())
    return 0;
  bool complete = false;
  std::size_t length = scan(text, pos, complete);
  return complete ? length : 0;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = sequence_length(text, i);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

std::string repair(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are copied whole: most text is ASCII.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80)
      ++j;
    out.append(bytes.substr(i, j - i));
    if (j == n)
      break;
    bool complete = false;
    std::size_t length = scan(bytes, j, complete);
    if (complete) {
      out.append(bytes.substr(j, length));
    } else {
      out.append(replacement);
    }
    i = j + length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = sequence_length(text, pos);
    bool white = length != 0 && is_white_space(decode(text, pos, length));
    if (length == 0)
      length = 1;
    if (!white) {
      if (begin == std::string_view::npos)
        begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  if (begin == std::string_view::npos)
    return {};
  return text.substr(begin, end - begin);
}

}  // namespace zorvi::utf8
