#include "casement/core/web_url.hpp"

namespace casement {

std::string user_script_pattern(std::string_view origin) {
  const std::string whole(origin);
  auto host_start = origin.find("://");
  if (host_start == std::string_view::npos)
    return whole + "/*";
  auto port = origin.rfind(':');
  auto bracket = origin.rfind(']');
  if (port != std::string_view::npos && port > host_start + 2 &&
      (bracket == std::string_view::npos || port > bracket)) {
    return std::string(origin.substr(0, port)) + "/*";
  }
  return whole + "/*";
}

}  // namespace casement
