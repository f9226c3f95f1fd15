#pragma once

#include <expected>
#include <string>
#include <string_view>

// The pieces of HTTP syntax (RFC 9110) that the proxy checks before anything is sent.
namespace zorvi::http_grammar {

// tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
// / DIGIT / ALPHA.
bool is_tchar(char c);

// token = 1*tchar; methods and field names are tokens.
bool is_token(std::string_view text);

// A field value the proxy will put on the wire: no CR, LF, NUL, DEL or other control character
// except horizontal tab. Bytes from 0x80 up (obs-text) pass.
bool is_valid_header_value(std::string_view text);

// Checks the text against
//   media-type = type "/" subtype parameters
//   parameters = *( OWS ";" OWS [ parameter ] )
//   parameter  = token "=" ( token / quoted-string )
// and describes the first problem found.
std::expected<void, std::string> check_media_type(std::string_view text);

}  // namespace zorvi::http_grammar
