#pragma once

#include <string>

namespace zorvi::app_updates {

// Every failure of the update module: a text fit to show or log as it stands.
struct Error {
  std::string message;
};

}  // namespace zorvi::app_updates
