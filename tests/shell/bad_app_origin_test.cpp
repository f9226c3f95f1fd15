#include <gtest/gtest.h>

#include "shell/shell_config.hpp"

// This executable is built with an app origin that passes the configure-time check but that the
// URL parser rejects, so assembling the configuration must fail and the shell must not start.
TEST(ShellConfig, UnparsableAppOriginIsRefused) {
  auto config = zorvi::shell_config_from_build();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "invalid ZORVI_APP_BASE_URL");
}
