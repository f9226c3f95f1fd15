#include "foundation/url/encoding.hpp"

namespace zorvi::url::detail {

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (c == '%' && i + 2 < input.size()) {
      int hi = hex_value(static_cast<unsigned char>(input[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(input[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

// Walks the input with the Encoding Standard's UTF-8 decoder. Calls emit(start, length) for each
// well-formed sequence and emit(npos, 0) for each U+FFFD. Returns whether the input was
// well-formed.
template <typename Emit>
bool decode_utf8(std::string_view input, Emit&& emit) {
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  std::size_t start = 0;
  bool valid = true;
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(input[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        emit(i, 1);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        lower = b == 0xE0 ? 0xA0 : 0x80;
        upper = b == 0xED ? 0x9F : 0xBF;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        lower = b == 0xF0 ? 0x90 : 0x80;
        upper = b == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
      } else {
        valid = false;
        emit(std::string_view::npos, 0);
      }
      continue;
    }
    if (b < lower || b > upper) {
      needed = 0;
      seen = 0;
      lower = 0x80;
      upper = 0xBF;
      valid = false;
      emit(std::string_view::npos, 0);
      --i;  // The byte starts over as the first byte of a new sequence.
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      emit(start, static_cast<std::size_t>(needed) + 1);
      needed = 0;
      seen = 0;
    }
  }
  if (needed != 0) {
    valid = false;
    emit(std::string_view::npos, 0);
  }
  return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view input) {
  for (unsigned char c : input) {
    if (c >= 0x80) {
      return decode_utf8(input, [](std::size_t, std::size_t) {});
    }
  }
  return true;
}

std::string repair_utf8(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  decode_utf8(input, [&](std::size_t start, std::size_t length) {
    if (start == std::string_view::npos) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(input.substr(start, length));
    }
  });
  return out;
}

}  // namespace zorvi::url::detail
