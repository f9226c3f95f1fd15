#pragma once

// WHATWG URL Standard: parser, serializer and the URL API getters, plus the few setters and
// helpers the shell needs. Hosts go through ICU's UTS #46 domain-to-ASCII.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::url {

struct ParseError {
  std::string message;  // short, without a prefix: for example "relative URL without a base"
};

class Url {
 public:
  // The basic URL parser with an optional base URL. Input is UTF-8.
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  // The URL API getters, exactly as the standard's URL interface returns them.
  std::string href() const;
  std::string origin() const;  // serialized origin, "null" for opaque origins
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  const std::string& scheme() const;  // without the ":"
  bool is_special() const;
  bool has_host() const;
  std::optional<std::string> serialized_host() const;   // null when the URL has no host
  std::optional<std::uint16_t> port_number() const;     // the explicit port, if any
  std::optional<std::uint16_t> effective_port() const;  // explicit port, else the scheme's default
  bool has_opaque_path() const;
  std::optional<std::string> query() const;     // without "?", null when absent
  std::optional<std::string> fragment() const;  // without "#", null when absent

  // Setters with the URL API's semantics (the search, hash and pathname setters).
  void set_search(std::string_view value);
  void set_hash(std::string_view value);
  void set_pathname(std::string_view value);
  // Sets the query (serialized text, without "?"), or removes it. Characters this URL's
  // scheme percent-encodes are encoded; existing escapes are kept.
  void set_query(std::optional<std::string> query);
  void set_fragment(std::optional<std::string> fragment);
  // Empties the path, then appends segments percent-encoded with the path percent-encode set.
  // A segment stays one segment: "/" (and "\" in special URLs) is encoded as well, and "." and
  // ".." segments are not appended. A special URL whose path is empty reads as "/". Both do
  // nothing on a URL with an opaque path.
  void clear_path();
  void append_path_segment(std::string_view segment);

 private:
  // The parser fills the fields directly.
  friend class Parser;
  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  // The serialized path: "/seg1/seg2" (one "/" per segment, "" for no segment), or the opaque
  // path itself when m_opaque_path.
  std::string m_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

// Same scheme, same host (or both without one), same effective port (or both without one).
bool same_origin(const Url& a, const Url& b);
// The same for a URL in text form; text that does not parse shares no origin.
bool same_origin(std::string_view url, const Url& origin);

// What a log line may say about a URL: its origin only, since its path, query and fragment may
// carry secrets; a fixed text when it does not parse.
std::string origin_for_log(std::string_view url);

// application/x-www-form-urlencoded, as the URL Standard defines it.
namespace form_urlencoded {
std::vector<std::pair<std::string, std::string>> parse(std::string_view input);
std::string serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
}  // namespace form_urlencoded

}  // namespace zorvi::url
