#include "foundation/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "foundation/utf8.hpp"

namespace zorvi::log {
namespace {

// One lock for the stream and the capture list: a line is written and recorded in one step.
std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Capture*>& captures() {
  static std::vector<Capture*> list;
  return list;
}

}  // namespace

std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += text[pos++];
      continue;
    }
    // Well-formed sequences stay, except the C1 controls U+0080 to U+009F (C2 80 to C2 9F):
    // some terminals act on them (U+009B starts a control sequence, U+0085 ends a line).
    if (byte >= 0x80) {
      const std::size_t length = utf8::sequence_length(text, pos);
      const bool c1_control =
          byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0;
      if (length > 0 && !c1_control) {
        out.append(text.substr(pos, length));
        pos += length;
        continue;
      }
    }
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 15];
    ++pos;
  }
  return out;
}

void line(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  std::lock_guard lock(writer_mutex());
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  std::fflush(stdout);
  for (Capture* capture : captures())
    capture->record(text);
}

Capture::Capture() {
  std::lock_guard lock(writer_mutex());
  captures().push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(writer_mutex());
  std::erase(captures(), this);
}

void Capture::record(std::string_view text) {
  m_lines.emplace_back(text);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(writer_mutex());
  return m_lines;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(writer_mutex());
  return std::any_of(m_lines.begin(), m_lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace zorvi::log
