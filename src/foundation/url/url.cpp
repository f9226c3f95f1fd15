/*
 * Parses URL text into its parts, writes the parts back as text, and lets single parts be
 * replaced. One state machine does the parsing: a whole parse starts it on an empty Url, while the
 * text setters clear or create their part and then enter it at that part's state, with an override
 * that stops it from moving on into later parts. Parts are stored already encoded, so the getters
 * and href() mostly just join them. Origin comparison and the form-urlencoded reader and writer
 * build on the same encoding helpers.
 */
#include "foundation/url/url.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "foundation/ascii.hpp"
#include "foundation/url/encoding.hpp"
#include "foundation/url/host.hpp"
#include "foundation/utf8.hpp"

namespace zorvi::url {

using detail::append_encoded;

namespace {

// Lies outside 0 to 255, so the end of input cannot be confused with a byte, provided the current
// character is held as an int.
constexpr int kEof = -1;

// Default port of each special scheme; file is special without one.
struct SpecialScheme {
  std::string_view name;
  int default_port;
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1},
};

const SpecialScheme* find_special(std::string_view scheme) {
  // The names in the table are two to five characters long, so other lengths can skip the search.
  if (scheme.size() < 2 || scheme.size() > 5) {
    return nullptr;
  }
  for (const auto& special : kSpecialSchemes) {
    if (special.name.size() == scheme.size() && special.name == scheme) {
      return &special;
    }
  }
  return nullptr;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special(scheme);
  if (special == nullptr || special->default_port < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(special->default_port);
}

bool is_ascii_alpha(int c) {
  // Setting bit 0x20 folds upper case onto lower case without letting neighbours in: "@" becomes
  // 0x60, just below "a", and "[" becomes 0x7B, just above "z".
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_scheme_char(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Accepts the older spelling "C|" next to "C:"; the path state rewrites the former to the latter.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
    return false;
  }
  if (s.size() == 2) {
    return true;
  }
  // A drive letter must fill its whole segment: "C:/x" and "C:?q" qualify, "C:x" does not.
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "%2e" counts as a dot in both dot tests, so a segment cannot keep its dots through the path
// state by having them encoded.
bool is_single_dot(std::string_view s) {
  return s.size() == 1 ? s[0] == '.' : s.size() == 3 && ascii::iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  if (s.empty() || (s[0] != '.' && s[0] != '%')) {
    return false;
  }
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.");
    case 6:
      return ascii::iequals(s, "%2e%2e");
    default:
      return false;
  }
}

// Delimiter classes for the scanning loops: one table lookup per byte.
enum Delimiter : std::uint8_t {
  kSlash = 1,
  kQueryOrFragment = 2,  // "?" and "#"
  kBackslash = 4,
  kHostDelimiter = 8,  // ":", "[" and "]"
};

consteval std::array<std::uint8_t, 256> make_delimiter_table() {
  std::array<std::uint8_t, 256> table{};
  table['/'] = kSlash;
  table['?'] = kQueryOrFragment;
  table['#'] = kQueryOrFragment;
  table['\\'] = kBackslash;
  table[':'] = kHostDelimiter;
  table['['] = kHostDelimiter;
  table[']'] = kHostDelimiter;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDelimiters = make_delimiter_table();

// The index of the first byte at or after start in one of the classes, or the input's size.
std::ptrdiff_t find_delimiter(std::string_view input, std::ptrdiff_t start, std::uint8_t classes) {
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  while (start < size && (kDelimiters[static_cast<unsigned char>(input[start])] & classes) == 0) {
    ++start;
  }
  return start;
}

// True when every byte is printable ASCII (0x20 to 0x7F), checked eight bytes at a time; the
// usual URL then needs no tab removal and no UTF-8 check.
bool is_plain_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copying the bytes avoids an unaligned read. The subtraction can borrow from the byte above,
    // but such a borrow starts at a byte below 0x20, for which the answer is false anyway.
    std::memcpy(&word, text.data() + i, 8);
    // A byte below 0x20 borrows into its high bit; a byte of 0x80 or more has it already.
    if (((word - kOnes * 0x20) & ~word & kHigh) != 0 || (word & kHigh) != 0) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x80) {
      return false;
    }
  }
  return true;
}

// The first segment of a non-opaque path kept as "/seg1/seg2".
std::string_view first_segment(std::string_view path) {
  if (path.empty()) {
    return {};
  }
  std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

}  // namespace

// The steps of the parser. A state that meets a character meant for another state selects that
// state and moves the pointer back by one, so that the loop's increment lands on the same
// character again. The setters enter at PathStart, Query or Fragment.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser. It walks bytes rather than code points: every delimiter is ASCII, and
// each byte of a non-ASCII code point is percent-encoded on its own, which matches encoding the
// code point's UTF-8 form. Hot states take whole runs of ordinary bytes in one step.
class Parser {
 public:
  // A null state_override parses a whole URL into the empty url; otherwise the setters' mode.
  static std::optional<ParseError> run(std::string_view input, const Url* base, Url& url,
                                       std::optional<State> state_override);

 private:
  // The relative states take the base's authority as it stands.
  static void copy_authority(Url& url, const Url& base) {
    url.m_username = base.m_username;
    url.m_password = base.m_password;
    url.m_host = base.m_host;
    url.m_port = base.m_port;
  }

  // Removes the last segment: "/a/b" becomes "/a", and "/a" becomes empty. A file path that is
  // just a drive, such as "/C:", stays, so ".." cannot climb above the drive.
  static void shorten_path(Url& url) {
    std::string& path = url.m_path;
    if (url.m_scheme == "file" && path.size() == 3 && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      path.resize(slash);
    }
  }
};

std::optional<ParseError> Parser::run(std::string_view raw, const Url* base, Url& url,
                                      std::optional<State> state_override) {
  // Strip leading and trailing C0 controls and spaces (whole parses only), drop tabs and
  // newlines, and replace ill-formed UTF-8; copy only when something changes.
  if (!state_override) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) {
      raw.remove_prefix(1);
    }
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) {
      raw.remove_suffix(1);
    }
  }
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  if (!is_plain_ascii(raw)) {
    for (char ch : raw) {
      unsigned char b = static_cast<unsigned char>(ch);
      has_tab_or_newline |= b == '\t' || b == '\n' || b == '\r';
      has_non_ascii |= b >= 0x80;
    }
  }
  std::string owned;
  std::string_view input = raw;
  if (has_tab_or_newline) {
    owned.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') {
        owned.push_back(c);
      }
    }
    input = owned;
  }
  // Checked after tabs and newlines are gone, as removing one can join bytes into a well-formed
  // character: C3 09 A9 becomes C3 A9. The view must be set again afterwards, because the
  // assignment replaces the storage it may point into.
  if (has_non_ascii && !utf8::is_valid(input)) {
    owned = utf8::repair(input);
    input = owned;
  }

  State state = state_override.value_or(State::SchemeStart);
  // Shared by several states for the text they collect. Each has to leave it empty for the next
  // one, with one exception: the file host state hands a drive letter on to the path state.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t host_start = -1;
  // Must be refreshed whenever the scheme changes, since it decides whether "\" acts as a slash.
  // For a setter it comes from the scheme the URL already has.
  bool special = find_special(url.m_scheme) != nullptr;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());

  auto remaining_starts_with = [&](std::ptrdiff_t pointer, char c) {
    return pointer + 1 < size && input[pointer + 1] == c;
  };

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < size ? static_cast<unsigned char>(input[pointer]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(c)) {
          // Take the run of scheme characters at once; the scheme state handles what ends it.
          std::ptrdiff_t end = pointer + 1;
          while (end < size && is_scheme_char(static_cast<unsigned char>(input[end]))) {
            ++end;
          }
          buffer.assign(input.substr(pointer, end - pointer));
          for (char& b : buffer) {
            b = ascii::lower(b);
          }
          // One before the character that ended the run, to make up for the loop's increment.
          pointer = end - 1;
          state = State::Scheme;
        } else if (!state_override) {
          state = State::NoScheme;
          --pointer;
        } else {
          return ParseError{"invalid scheme"};
        }
        break;

      case State::Scheme:
        if (c != kEof && is_scheme_char(c)) {
          buffer.push_back(ascii::lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.m_scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before other states use
          // it.
          buffer.clear();
          special = find_special(url.m_scheme) != nullptr;
          // Tested first because file is special as well but has its own states for drive letters
          // and hosts.
          if (url.m_scheme == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->m_scheme == url.m_scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            // No slash follows the colon, as in "mailto:a@b": the rest is one opaque text without
            // segments.
            url.m_opaque_path = true;
            url.m_path.clear();
            state = State::OpaquePath;
          }
        } else if (!state_override) {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme had no colon, as in "foo/bar", so reading starts over at
          // index 0 with the text taken as relative.
          pointer = -1;
        } else {
          return ParseError{"invalid scheme"};
        }
        break;

      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so only a new fragment
        // can be put on it.
        if (base == nullptr || (base->m_opaque_path && c != '#')) {
          return ParseError{"relative URL without a base"};
        }
        if (base->m_opaque_path && c == '#') {
          url.m_scheme = base->m_scheme;
          special = find_special(url.m_scheme) != nullptr;
          url.m_opaque_path = true;
          url.m_path = base->m_path;
          url.m_query = base->m_query;
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (base->m_scheme != "file") {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          // The slash already consumed was the path's first; the path state writes one before each
          // segment itself.
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        url.m_scheme = base->m_scheme;
        special = find_special(url.m_scheme) != nullptr;
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts from the base and replaces from the point where the reference begins. With base
          // path "/a/b", "c" gives "/a/c", "?q" keeps "/a/b" but changes the query, and empty text
          // keeps both path and query. The base's fragment is not carried over.
          copy_authority(url, *base);
          url.m_path = base->m_path;
          url.m_query = base->m_query;
          if (c == '?') {
            url.m_query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.m_query.reset();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority but starts a new path; two slashes would
          // have brought a new authority.
          copy_authority(url, *base);
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (buffer.empty() && !at_sign_seen) {
          const std::ptrdiff_t end = find_delimiter(
              input, pointer, kSlash | kQueryOrFragment | (special ? kBackslash : 0));
          // Looking ahead for "@" spares the usual URL from being collected in the buffer and then
          // read a second time as a host.
          if (input.substr(pointer, end - pointer).find('@') == std::string_view::npos) {
            // Without credentials the whole authority is the host and port.
            state = State::Host;
            --pointer;
            break;
          }
        }
        if (c == '@') {
          if (at_sign_seen) {
            // A further "@" shows that the previous one belonged to the credentials. For "a@b@h"
            // the first round stores "a" and the second adds "%40b", giving the user name "a%40b".
            buffer.insert(0, "%40");
          }
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon alone separates name and password; later ones are encoded as data,
            // so "u:p:q@h" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.m_password : url.m_username,
                           static_cast<unsigned char>(b), detail::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) {
            return ParseError{"credentials without a host"};
          }
          // Goes back to the start of the host, with one more step for the loop's increment. In
          // "u@h/" the slash is at 3 and the buffer holds "h", so the pointer becomes 1 and the
          // host state starts at 2.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // The host is a contiguous part of the input, so it is read in place.
        if (host_start < 0) {
          host_start = pointer;
        }
        // Inside brackets a colon is part of the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          const std::string_view host_text = input.substr(host_start, pointer - host_start);
          if (host_text.empty()) {
            return ParseError{"missing host"};
          }
          auto host = detail::parse_host(
              host_text, special ? detail::HostKind::Domain : detail::HostKind::Opaque);
          if (!host) {
            return ParseError{host.error()};
          }
          url.m_host = std::move(*host);
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          const std::string_view host_text = input.substr(host_start, pointer - host_start);
          --pointer;
          if (special && host_text.empty()) {
            return ParseError{"missing host"};
          }
          auto host = detail::parse_host(
              host_text, special ? detail::HostKind::Domain : detail::HostKind::Opaque);
          if (!host) {
            return ParseError{host.error()};
          }
          url.m_host = std::move(*host);
          state = State::PathStart;
        } else {
          if (c == '[') {
            inside_brackets = true;
          } else if (c == ']') {
            inside_brackets = false;
          }
          // Jumps to the next byte that could end the host or change the bracket state. A
          // backslash in a non-special URL also stops the jump but simply leads back here.
          pointer = find_delimiter(input, pointer + 1,
                                   kSlash | kQueryOrFragment | kBackslash | kHostDelimiter) -
                    1;
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps a long number from overflowing, while leading
              // zeros still pass: "0080" is 80.
              if (port > 65535) {
                return ParseError{"invalid port number"};
              }
            }
            if (default_port(url.m_scheme) == port) {
              url.m_port.reset();
            } else {
              url.m_port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return ParseError{"invalid port number"};
        }
        break;

      case State::File:
        url.m_scheme = "file";
        special = true;
        url.m_host.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->m_scheme == "file") {
          url.m_host = base->m_host;
          url.m_path = base->m_path;
          url.m_query = base->m_query;
          if (c == '?') {
            url.m_query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.m_fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.m_query.reset();
            // A reference with its own drive, such as "C|/x", drops the base's whole path; another
            // one replaces just its last segment.
            if (!starts_with_windows_drive_letter(input.substr(pointer))) {
              shorten_path(url);
            } else {
              url.m_path.clear();
            }
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->m_scheme == "file") {
            url.m_host = base->m_host;
            if (!starts_with_windows_drive_letter(input.substr(pointer)) &&
                is_normalized_windows_drive_letter(first_segment(base->m_path))) {
              url.m_path.push_back('/');
              url.m_path.append(first_segment(base->m_path));
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (!state_override && is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::Path;
          } else if (buffer.empty()) {
            url.m_host.emplace();
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer, detail::HostKind::Domain);
            if (!host) {
              return ParseError{host.error()};
            }
            if (*host == "localhost") {
              host->clear();
            }
            url.m_host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        url.m_path.reserve(url.m_path.size() + static_cast<std::size_t>(size - pointer) + 1);
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') {
            --pointer;
          }
        } else if (!state_override && c == '?') {
          url.m_query.emplace();
          state = State::Query;
        } else if (!state_override && c == '#') {
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') {
            --pointer;
          }
        } else if (state_override && !url.m_host) {
          url.m_path.push_back('/');
        }
        break;

      case State::Path: {
        // Take the segment up to its terminator in one step.
        const std::uint8_t terminators =
            kSlash | (special ? kBackslash : 0) | (state_override ? 0 : kQueryOrFragment);
        std::ptrdiff_t end = pointer;
        bool needs_encoding = false;
        while (end < size) {
          unsigned char b = static_cast<unsigned char>(input[end]);
          if ((kDelimiters[b] & terminators) != 0) {
            break;
          }
          needs_encoding |= detail::in_set(b, detail::kPath);
          ++end;
        }
        const std::string_view segment = input.substr(pointer, end - pointer);
        pointer = end;
        const int t = pointer < size ? static_cast<unsigned char>(input[pointer]) : kEof;
        const bool slash = t == '/' || (special && t == '\\');
        // Segments of two bytes take the slower way because they might be a drive letter. A filled
        // buffer means that the file host state has passed one on.
        if (buffer.empty() && !needs_encoding && segment.size() != 2 && !is_single_dot(segment) &&
            !is_double_dot(segment)) {
          // Common case: nothing to encode, not a dot segment, not a drive letter.
          url.m_path.push_back('/');
          url.m_path.append(segment);
        } else {
          if (needs_encoding) {
            append_encoded(buffer, segment, detail::kPath);
          } else {
            buffer.append(segment);
          }
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves a trailing slash: "/a/b/.." shortens to "/a" and
            // becomes "/a/". If a slash follows, the next segment brings its own, so "/a/../c" is
            // "/c".
            if (!slash) {
              url.m_path.push_back('/');
            }
          } else if (is_single_dot(buffer)) {
            if (!slash) {
              url.m_path.push_back('/');
            }
          } else {
            // The rewrite from "C|" to "C:" applies to the first segment of a file path; further
            // down, "C|" is an ordinary name.
            if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.m_path.push_back('/');
            url.m_path.append(buffer);
          }
          buffer.clear();
        }
        // After a slash the state stays the same. If that slash was the last byte, the pointer is
        // still one short of the size, so one more round adds the empty last segment.
        if (t == '?') {
          url.m_query.emplace();
          state = State::Query;
        } else if (t == '#') {
          url.m_fragment.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.m_query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.m_fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so that removing them later
          // cannot leave a trailing space that a reparse would strip.
          if (pointer + 1 < size && (input[pointer + 1] == '?' || input[pointer + 1] == '#')) {
            url.m_path.append("%20");
          } else {
            url.m_path.push_back(' ');
          }
        } else if (c != kEof) {
          std::ptrdiff_t end = pointer;
          while (end < size) {
            unsigned char b = static_cast<unsigned char>(input[end]);
            if (b == '?' || b == '#' || b == ' ') {
              break;
            }
            ++end;
          }
          // Opaque paths encode just controls and non-ASCII bytes, so quotes and angle brackets
          // stay as written.
          append_encoded(url.m_path, input.substr(pointer, end - pointer), detail::kC0Control);
          pointer = end - 1;
        }
        break;

      case State::Query: {
        std::ptrdiff_t end = size;
        // Under a setter "#" belongs to the query and is encoded as %23; in a whole parse it ends
        // the query and the increment steps over it.
        if (!state_override) {
          std::size_t hash = input.find('#', static_cast<std::size_t>(pointer));
          end = hash == std::string_view::npos ? size : static_cast<std::ptrdiff_t>(hash);
        }
        append_encoded(*url.m_query, input.substr(pointer, end - pointer),
                       special ? detail::kSpecialQuery : detail::kQuery);
        pointer = end;
        if (pointer < size) {
          url.m_fragment.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        // Takes everything that is left; a further "#" is not in the fragment set and stays as it
        // is.
        append_encoded(*url.m_fragment, input.substr(pointer), detail::kFragment);
        pointer = size;
        break;
    }
    // A state that stepped back from the end of input runs once more on the end.
    if (pointer >= size) {
      break;
    }
  }
  return std::nullopt;
}

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  // Filled in step by step, so a failed parse leaves it half done; it is then dropped and the
  // caller sees only the error.
  Url url;
  if (auto error = Parser::run(input, base, url, std::nullopt)) {
    return std::unexpected(std::move(*error));
  }
  return url;
}

// ---- Getters ----

std::string Url::href() const {
  std::string out;
  out.reserve(m_scheme.size() + m_path.size() + 32 + (m_host ? m_host->size() : 0) +
              (m_query ? m_query->size() : 0) + (m_fragment ? m_fragment->size() : 0));
  out.append(m_scheme);
  out.push_back(':');
  if (m_host) {
    out.append("//");
    if (!m_username.empty() || !m_password.empty()) {
      out.append(m_username);
      // An empty password is written without its colon, so "u:@h" comes back as "u@h".
      if (!m_password.empty()) {
        out.push_back(':');
        out.append(m_password);
      }
      out.push_back('@');
    }
    out.append(*m_host);
    if (m_port) {
      out.push_back(':');
      out.append(std::to_string(*m_port));
    }
  } else if (!m_opaque_path && m_path.size() > 1 && m_path[0] == '/' && m_path[1] == '/') {
    out.append("/.");
  }
  // Goes through pathname() instead of the field, so that a special URL with a cleared path is
  // written with "/".
  out.append(pathname());
  if (m_query) {
    out.push_back('?');
    out.append(*m_query);
  }
  if (m_fragment) {
    out.push_back('#');
    out.append(*m_fragment);
  }
  return out;
}

std::string Url::origin() const {
  if (m_scheme == "blob") {
    // A blob URL carries another URL as its path and takes its origin from it, but only for http
    // and https. The recursion ends there, since those schemes are answered by the branch below.
    auto inner = Url::parse(pathname());
    if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
      m_scheme == "ftp") {
    std::string out = m_scheme + "://" + m_host.value_or("");
    // The parser drops default ports, so a port shown here differs from the scheme's own.
    if (m_port) {
      out.push_back(':');
      out.append(std::to_string(*m_port));
    }
    return out;
  }
  return "null";
}

std::string Url::protocol() const {
  return m_scheme + ":";
}
std::string Url::username() const {
  return m_username;
}
std::string Url::password() const {
  return m_password;
}

std::string Url::host() const {
  if (!m_host) {
    return {};
  }
  if (!m_port) {
    return *m_host;
  }
  return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
  return m_host.value_or("");
}
std::string Url::port() const {
  return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::pathname() const {
  // A special URL always has at least one segment once parsed; clear_path can leave none, and
  // the path then reads as "/".
  if (!m_opaque_path && m_path.empty() && is_special()) {
    return "/";
  }
  return m_path;
}

std::string Url::search() const {
  return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
  return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

const std::string& Url::scheme() const {
  return m_scheme;
}
bool Url::is_special() const {
  return find_special(m_scheme) != nullptr;
}
bool Url::has_host() const {
  return m_host.has_value();
}
std::optional<std::string> Url::serialized_host() const {
  return m_host;
}
std::optional<std::uint16_t> Url::port_number() const {
  return m_port;
}

std::optional<std::uint16_t> Url::effective_port() const {
  return m_port ? m_port : default_port(m_scheme);
}

bool Url::has_opaque_path() const {
  return m_opaque_path;
}
std::optional<std::string> Url::query() const {
  return m_query;
}
std::optional<std::string> Url::fragment() const {
  return m_fragment;
}

// ---- Setters ----

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    m_query.reset();
    return;
  }
  if (value.front() == '?') {
    value.remove_prefix(1);
  }
  // The query state appends to an existing value, so one has to be created first; this also
  // discards the old query. The parser's result can be ignored, as no error return can be reached
  // from that state under the override.
  m_query.emplace();
  Parser::run(value, nullptr, *this, State::Query);
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    m_fragment.reset();
    return;
  }
  if (value.front() == '#') {
    value.remove_prefix(1);
  }
  // Needed for the same reason as in set_search: the fragment state writes into a value that must
  // already exist.
  m_fragment.emplace();
  Parser::run(value, nullptr, *this, State::Fragment);
}

void Url::set_pathname(std::string_view value) {
  if (m_opaque_path) {
    return;
  }
  // The path state appends segments, so the old path has to go first; otherwise the new one would
  // be added behind it.
  m_path.clear();
  Parser::run(value, nullptr, *this, State::PathStart);
}

// Text taken from another URL may hold characters this URL's scheme encodes (a non-special
// URL's query keeps "'"), so it is encoded as the parser would; "%" is never encoded.
void Url::set_query(std::optional<std::string> query) {
  if (!query) {
    m_query.reset();
    return;
  }
  m_query.emplace();
  append_encoded(*m_query, *query, is_special() ? detail::kSpecialQuery : detail::kQuery);
}
void Url::set_fragment(std::optional<std::string> fragment) {
  if (!fragment) {
    m_fragment.reset();
    return;
  }
  m_fragment.emplace();
  append_encoded(*m_fragment, *fragment, detail::kFragment);
}

void Url::clear_path() {
  if (!m_opaque_path) {
    m_path.clear();
  }
}

void Url::append_path_segment(std::string_view segment) {
  // A dot segment would be resolved away when the URL is parsed again, so it is not added; this
  // includes encoded forms such as "%2e".
  if (m_opaque_path || is_single_dot(segment) || is_double_dot(segment)) {
    return;
  }
  // The segment must stay one segment when the URL is parsed again, so its separators are
  // encoded too ("\" is one in special URLs).
  const bool special = is_special();
  // Adds a slash without looking at the end of the path: "/a" with "b" gives "/a/b", but "/" with
  // "b" gives "//b" unless clear_path ran before.
  m_path.push_back('/');
  for (char ch : segment) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || (special && c == '\\')) {
      detail::append_percent_encoded_byte(m_path, c);
    } else {
      append_encoded(m_path, c, detail::kPath);
    }
  }
}

bool same_origin(const Url& a, const Url& b) {
  // Effective ports are compared, so a missing port and the scheme's default count as equal.
  return a.scheme() == b.scheme() && a.serialized_host() == b.serialized_host() &&
         a.effective_port() == b.effective_port();
}

bool same_origin(std::string_view url, const Url& origin) {
  const auto parsed = Url::parse(url);
  // Text that does not parse has no origin to share and gives false.
  return parsed && same_origin(*parsed, origin);
}

// Leaves out credentials, path, query and fragment, and replaces an unparsable URL with a fixed
// phrase instead of repeating it.
std::string origin_for_log(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed->origin() : std::string("an unparsable URL");
}

// ---- application/x-www-form-urlencoded ----

namespace form_urlencoded {

namespace {
// "+" must become a space before the escapes are decoded, so that "%2B" still yields a real plus
// sign. Validity is checked last because escapes can produce arbitrary bytes.
std::string decode_component(std::string_view text) {
  std::string bytes(text);
  for (char& c : bytes) {
    if (c == '+') {
      c = ' ';
    }
  }
  if (bytes.find('%') != std::string::npos) {
    bytes = detail::percent_decode(bytes);
  }
  return utf8::is_valid(bytes) ? bytes : utf8::repair(bytes);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> output;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    std::string_view sequence =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pieces give no pair, so "a=1&&b" yields ("a", "1") and ("b", ""), and empty input
    // yields nothing.
    if (!sequence.empty()) {
      // Splitting at the first "=" leaves later ones in the value: "a=b=c" is the name "a" with
      // the value "b=c".
      std::size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      output.emplace_back(decode_component(name), decode_component(value));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    start = amp + 1;
  }
  return output;
}

namespace {
void append_form_encoded(std::string& out, std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A space becomes "+", and a real plus is in the encode set and becomes "%2B", so
    // decode_component can tell them apart.
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, c, detail::kFormUrlencoded);
    }
  }
}
}  // namespace

std::string serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i != 0) {
      out.push_back('&');
    }
    append_form_encoded(out, name);
    // Written for an empty value too, so the pair ("a", "") becomes "a=" and parses back to the
    // same pair.
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace form_urlencoded

}  // namespace zorvi::url
