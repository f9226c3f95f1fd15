/*
 * Checks that an application's link passes work on to it while it lives and refuses work once it
 * is gone.
 */
#include "bridge/app_link.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "casement/headless/headless_app.hpp"

namespace zorvi {
namespace {

TEST(AppLink, CarriesWorkWhileTheApplicationLivesAndDropsItAfterwards) {
  auto app = casement::headless::HeadlessApp::create();
  auto link = AppLink::of(*app);
  EXPECT_EQ(AppLink::of(*app), link) << "one link per application";

  std::atomic<int> ran = 0;
  EXPECT_TRUE(link->spawn([&](casement::AppHandle& reached) {
    EXPECT_EQ(&reached, app.get());
    ++ran;
  }));
  ASSERT_TRUE(app->drain());
  EXPECT_EQ(ran, 1);

  app.reset();
  // The test still holds the link, so this also shows that a link does not keep its application
  // alive.
  EXPECT_FALSE(link->spawn([&](casement::AppHandle&) { ++ran; }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zorvi
