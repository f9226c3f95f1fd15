// The application's link: work handed to it reaches the application while the application
// lives, and is dropped once the application has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "casement/core/app_link.hpp"
#include "casement/headless/headless_app.hpp"

namespace casement {
namespace {

TEST(AppLink, OneLinkPerApplication) {
  auto app = headless::HeadlessApp::create();
  ASSERT_TRUE(app);
  auto link = app->link();
  ASSERT_TRUE(link);
  EXPECT_EQ(app->link(), link);
}

TEST(AppLink, CarriesWorkWhileTheApplicationLivesAndDropsItAfterwards) {
  struct Case {
    const char* name;
    // Hands work to the link the way a completion would; returns what the link answered.
    bool (*hand)(AppLink& link, std::function<void(AppHandle&)> work);
  };
  const Case cases[] = {
      {"spawn", [](AppLink& link,
                   std::function<void(AppHandle&)> work) { return link.spawn(std::move(work)); }},
      {"run_here",
       [](AppLink& link, std::function<void(AppHandle&)> work) { return link.run_here(work); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = headless::HeadlessApp::create();
    ASSERT_TRUE(app);
    auto link = app->link();

    std::atomic<int> ran = 0;
    EXPECT_TRUE(c.hand(*link, [&, expected = app.get()](AppHandle& reached) {
      EXPECT_EQ(&reached, expected);
      ++ran;
    }));
    ASSERT_TRUE(app->drain());
    EXPECT_EQ(ran, 1);

    app.reset();
    EXPECT_FALSE(c.hand(*link, [&](AppHandle&) { ++ran; }));
    EXPECT_EQ(ran, 1);
  }
}

}  // namespace
}  // namespace casement
