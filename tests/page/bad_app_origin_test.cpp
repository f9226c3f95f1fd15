#include "injected/bridge_script.hpp"

#include <gtest/gtest.h>

// This executable is built with an app origin that passes the configure-time check but that the
// URL parser rejects, so the first injection test must stop the process.
TEST(ShouldInjectDeathTest, UnparsableAppOriginStopsTheProcess) {
  EXPECT_DEATH(zorvi::injected::should_inject_for_url("https://127.0.0.1/"),
               "invalid ZORVI_APP_BASE_URL");
}
