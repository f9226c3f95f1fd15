// url-probe: reads JSON lines {"input": ..., "base": ...} on standard input and writes one JSON
// line per input with the URL's components, or {"failure": true} when it does not parse.
// A line that is not such an object gets {"error": ...} and makes the exit status 1.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/url/url.hpp"

namespace {

using zorvi::url::Url;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1.
int escape_at(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
    return -1;
  }
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = hex_digit(text[k]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// JavaScript strings may hold unpaired surrogates, which JSON parsers refuse. A browser turns
// each into U+FFFD before its URL parser runs, and so does the probe.
std::string replace_lone_surrogates(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] != 'u') {
      out.append(line, i, 2);  // Any other escape, including "\\", is copied whole.
      ++i;
      continue;
    }
    int unit = escape_at(line, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_at(line, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(line, i, 12);
        i += 11;
        continue;
      }
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

nlohmann::json describe(const Url& url) {
  return {
      {"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
      {"username", url.username()}, {"password", url.password()}, {"host", url.host()},
      {"hostname", url.hostname()}, {"port", url.port()},         {"pathname", url.pathname()},
      {"search", url.search()},     {"hash", url.hash()},
  };
}

nlohmann::json probe(const nlohmann::json& request) {
  if (!request.is_object() || !request.contains("input") || !request["input"].is_string()) {
    return {{"error", "expected an object with a string \"input\""}};
  }
  const nlohmann::json base_text = request.value("base", nlohmann::json());
  if (!base_text.is_null() && !base_text.is_string()) {
    return {{"error", "\"base\" must be a string or null"}};
  }
  std::optional<Url> base;
  if (base_text.is_string()) {
    auto parsed = Url::parse(base_text.get<std::string>());
    if (!parsed) {
      return {{"failure", true}};
    }
    base = std::move(*parsed);
  }
  auto url = Url::parse(request["input"].get<std::string>(), base ? &*base : nullptr);
  if (!url) {
    return {{"failure", true}};
  }
  return describe(*url);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    nlohmann::json request =
        nlohmann::json::parse(replace_lone_surrogates(line), nullptr, /*allow_exceptions=*/false);
    nlohmann::json answer = request.is_discarded()
                                ? nlohmann::json{{"error", "line is not valid JSON"}}
                                : probe(request);
    if (answer.contains("error")) {
      status = 1;
    }
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  std::cout.flush();
  return status;
}
