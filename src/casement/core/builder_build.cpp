#include "casement/core/builder.hpp"

// Kept apart from builder.cpp so that programs which only use into_spec (the headless tests)
// do not need a platform backend linked in.
namespace casement {

std::expected<std::unique_ptr<Application>, std::string> Builder::build(AppConfig config) && {
  auto spec = std::move(*this).into_spec(std::move(config));
  if (!spec)
    return std::unexpected(spec.error());
  return platform::create_application(std::move(*spec));
}

}  // namespace casement
