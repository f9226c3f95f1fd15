#include "plugins/platform_auth/platform_auth.hpp"

namespace zorvi::platform_auth {

// Nothing to set up until the sign-in window exists.
std::expected<void, std::string> init(casement::AppHandle&) {
  return {};
}

}  // namespace zorvi::platform_auth
