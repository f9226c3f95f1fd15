#include "plugins/platform_auth/platform_auth.hpp"

namespace zorvi::platform_auth {

// Nothing to set up: the sign-in window and its command belong to the shell.
std::expected<void, casement::Error> init(casement::AppHandle&) {
  return {};
}

}  // namespace zorvi::platform_auth
