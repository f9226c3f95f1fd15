/*
 * Checks HTTP tokens, header values and media types byte by byte, without allocating unless there
 * is an error to describe. Token characters come from a table computed at compile time, which the
 * token check and the media type parser share. The parser walks the text once with a single index,
 * and every scan leaves that index on the first character it did not accept. Errors therefore name
 * the exact character and its zero-based position, and the first one ends the check.
 */
#include "foundation/http_grammar.hpp"

#include <array>

namespace zorvi::http_grammar {
namespace {

constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = true;
  // The cast matters wherever a char becomes an index: where char is signed, bytes from 0x80 up
  // would be negative.
  for (char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr auto tchar_table = make_tchar_table();

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
bool is_qdtext(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// The escaped octet of a quoted-pair: HTAB / SP / VCHAR / obs-text
bool is_quotable(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Only visible ASCII is quoted as is. Space, controls and bytes from 0x80 up become two hex
// digits, one per nibble: 0xC3 gives C (12) and 3, so "byte 0xC3".
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u <= 0x7E)
    return std::string("'") + c + "'";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Callers pass text[at], so they must have ruled out the end of the text first.
std::unexpected<std::string> fail_at(std::string_view what, char c, std::size_t at) {
  return std::unexpected(std::string(what) + ", " + describe(c) + " at position " +
                         std::to_string(at));
}

// Advances over a token; returns how many characters it took.
std::size_t scan_token(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_tchar(text[end]))
    ++end;
  // Zero means that no token starts here, either at the end of the text or at a character that is
  // not a tchar; callers tell the two apart.
  return end - at;
}

}  // namespace

bool is_tchar(char c) {
  return tchar_table[static_cast<unsigned char>(c)];
}

bool is_token(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (!is_tchar(c))
      return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view text) {
  for (char c : text) {
    // Compared as unsigned, since a negative char would fall below 0x20 and obs-text would be
    // refused. An empty value passes.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F)
      return false;
  }
  return true;
}

std::expected<void, std::string> check_media_type(std::string_view text) {
  if (text.empty())
    return std::unexpected(std::string("the media type is empty"));
  std::size_t at = 0;

  const std::size_t type_length = scan_token(text, at);
  // The text is not empty, so text[0] exists even when nothing was scanned.
  if (type_length == 0)
    return fail_at("the type is not a token", text[at], at);
  at += type_length;
  if (at == text.size()) {
    return std::unexpected(std::string("a slash (/) was missing between the type and subtype"));
  }
  if (text[at] != '/') {
    return fail_at("a slash (/) was missing between the type and subtype, found", text[at], at);
  }
  ++at;
  const std::size_t subtype_length = scan_token(text, at);
  if (subtype_length == 0) {
    if (at == text.size())
      return std::unexpected(std::string("the subtype is missing"));
    return fail_at("the subtype is not a token", text[at], at);
  }
  at += subtype_length;

  // parameters = *( OWS ";" OWS [ parameter ] )
  while (at < text.size()) {
    // Each pass starts just after the subtype or a parameter, and consumes at least one ';' or
    // returns, so the loop ends. In "text/pla in" the subtype stops at 8, the space is skipped,
    // and 'i' at position 9 is reported.
    while (at < text.size() && is_ows(text[at]))
      ++at;
    if (at == text.size()) {
      return std::unexpected(
          std::string("white space after the media type must be followed by ';'"));
    }
    if (text[at] != ';')
      return fail_at("expected ';' before a parameter, found", text[at], at);
    ++at;
    while (at < text.size() && is_ows(text[at]))
      ++at;
    // Accepts "a/b;", "a/b; " and "a/b;;c=d". A ';' found here is left for the next pass to
    // consume.
    if (at == text.size() || text[at] == ';')
      continue;  // the parameter is optional

    const std::size_t name_length = scan_token(text, at);
    if (name_length == 0)
      return fail_at("a parameter name is not a token", text[at], at);
    at += name_length;
    if (at == text.size())
      return std::unexpected(std::string("a parameter has no '=' and no value"));
    // No white space is skipped around '=', so "a/b;c =d" fails at the space.
    if (text[at] != '=')
      return fail_at("expected '=' after a parameter name, found", text[at], at);
    ++at;
    if (at == text.size())
      return std::unexpected(std::string("a parameter value is missing"));

    if (text[at] == '"') {
      // Keeps the opening quote's position for the error about an unclosed string, and steps past
      // it.
      const std::size_t open = at++;
      bool closed = false;
      while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
          closed = true;
          ++at;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character escapes nothing, so the string counts as not closed.
          if (at + 1 == text.size())
            break;
          if (!is_quotable(static_cast<unsigned char>(text[at + 1]))) {
            return fail_at("invalid escaped character in a quoted string", text[at + 1], at + 1);
          }
          // Skips the pair whole, so an escaped quote does not end the string.
          at += 2;
          continue;
        }
        if (!is_qdtext(c))
          return fail_at("invalid character in a quoted string", text[at], at);
        ++at;
      }
      if (!closed) {
        return std::unexpected("the quoted string at position " + std::to_string(open) +
                               " is not closed");
      }
    } else {
      const std::size_t value_length = scan_token(text, at);
      if (value_length == 0)
        return fail_at("a parameter value is not a token", text[at], at);
      at += value_length;
    }
  }
  return {};
}

}  // namespace zorvi::http_grammar
