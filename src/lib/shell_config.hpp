#pragma once

#include "casement/core/config.hpp"

namespace zorvi {

// The static configuration: identity, the main window, the page-side access rule and the
// settings handed to the services, all from the constants compiled into this build.
casement::AppConfig shell_app_config();

}  // namespace zorvi
