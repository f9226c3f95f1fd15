#pragma once

#include <string>

namespace casement {

enum class ErrorKind {
  Closed,       // the window, or the event loop, has gone
  Invalid,      // an argument, a configuration or a file's content cannot be used
  Refused,      // the runtime's own rules refuse it (a scheme, a thread)
  Io,           // a file or a folder could not be read or written
  Platform,     // the desktop or the toolkit failed
  Transfer,     // a body's transfer broke off
  Application,  // a step of the application's own (its setup, a plugin) failed
};

// The runtime's error: what kind of failure, and a message that a log line or a page's
// rejected promise shows as it stands.
struct Error {
  ErrorKind kind = ErrorKind::Platform;
  std::string message;
};

}  // namespace casement
