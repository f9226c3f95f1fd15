#include "foundation/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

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
