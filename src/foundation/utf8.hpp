#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks and repair by the Encoding Standard's decoder, shared by every module that reads
// outside bytes as text.
namespace zorvi::utf8 {

// The length of the well-formed sequence that starts at `pos`, or 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t sequence_length(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string repair(std::string_view bytes);

// The text without Unicode White_Space code points at either end. Ill-formed bytes are not
// white space and stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace zorvi::utf8
