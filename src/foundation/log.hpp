#pragma once

#include <string>
#include <string_view>
#include <vector>

// The line logger: one whole line per event on standard output, flushed at once, never
// interleaved with a line from another thread, with no timestamp or level of its own.
namespace zorvi::log {

void line(std::string_view text);

// Outside text (from a page, a link, a server or a file) as a log line may carry it: each byte
// below 0x20, DEL, each byte of a C1 control (U+0080 to U+009F) and each byte that is not part
// of well-formed UTF-8 becomes "\xNN", so such text can neither split a line nor drive the
// terminal. Other well-formed UTF-8 and the backslash stay as they are.
std::string escaped(std::string_view text);

// Concatenates the pieces into one line, so that callers never split an event.
template <typename... Parts>
void line(std::string_view first, const Parts&... rest) {
  std::string text(first);
  (text.append(std::string_view(rest)), ...);
  line(std::string_view(text));
}

// Test aid: while alive, every logged line is also recorded here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  friend void line(std::string_view text);
  void record(std::string_view text);
  std::vector<std::string> m_lines;
};

}  // namespace zorvi::log
