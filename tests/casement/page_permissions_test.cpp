// Which page requests for a device, the location or the clipboard are asked about, through the
// headless backend: only the app page's own, announced requests in a window an access rule
// names. The others (a frame's, which cannot announce; a foreign top page's; the sign-in
// window's) are refused without a dialog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "casement/core/desktop_presence.hpp"
#include "casement/headless/headless_app.hpp"
#include "scratch_dir.hpp"

namespace {

using casement::AppConfig;
using casement::Json;
using casement::PagePermission;
using casement::headless::HeadlessApp;

// Takes a page request through its two steps: a page announces a kind with
// casement:permissions.announce, then decide_page_permission is called with the page that asks and
// reports through a callback. Each HeadlessApp is created after XDG_DATA_HOME has been pointed at
// a new ScratchDir, so an answer stored under one directory cannot decide a later case. The
// callback's result and the dialog list are read after drain(), once the queued work has run.
constexpr const char* app_page = "https://127.0.0.1:47801/notes";

AppConfig test_config() {
  AppConfig config;
  config.product_name = "Zorvi";
  config.version = "0.9.4";
  config.identifier = "test.casement.permissions";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
  // The rule names one window and one origin, in a bare form and with any path. The refused cases
  // step outside it one way at a time: port 47803 matches neither pattern, and "platform-auth" is
  // not a listed window.
  config.access_rules = {{"main-capability",
                          {"main"},
                          {"https://127.0.0.1:47801", "https://127.0.0.1:47801/*"},
                          {"core:default", "permissions:default"}}};
  return config;
}

struct Case {
  const char* name;
  const char* window;
  // Where the page announcing the request is, none when nothing announces it.
  std::optional<std::string> announced_from;
  // The window's top page when WebKit asks.
  const char* asking_page;
  PagePermission permission;
  // Serves as both the expected answer and the expected number of dialogs, because every dialog in
  // this test is answered with "Allow".
  bool asked;
};

TEST(PagePermissions, OnlyTheAppPagesAnnouncedRequestsAreAsked) {
  const std::vector<Case> cases = {
      {"the app page's camera", "main", app_page, app_page, PagePermission::Camera, true},
      {"the app page's screen", "main", app_page, app_page, PagePermission::Screen, true},
      {"the app page's clipboard", "main", app_page, app_page, PagePermission::Clipboard, true},
      {"a frame's camera: nobody announced it", "main", std::nullopt, app_page,
       PagePermission::Camera, false},
      {"announced for the location, asked for the microphone", "main", app_page, app_page,
       PagePermission::Microphone, false},
      {"a foreign top page in the main window", "main", app_page, "https://127.0.0.1:47803/",
       PagePermission::Geolocation, false},
      {"the sign-in window", "platform-auth", std::nullopt, app_page, PagePermission::Camera,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvi::testing::ScratchDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto app = HeadlessApp::create(test_config());
    // The window opens at the announcing page. In the foreign-page case it therefore starts on the
    // app page, and only the later asking_page differs, as if the window had moved on in between.
    app->add_window(c.window, c.announced_from.value_or(c.asking_page));
    // Set to allow in every case, so a refusal can only come from the rules and not from the
    // dialog.
    app->set_dialog_answer(true);
    if (c.announced_from) {
      // The microphone case announces "geolocation" on purpose: the announcement is accepted, but
      // for another kind than the one asked for next. The other cases announce the kind that
      // belongs to their permission.
      const std::string kind = c.permission == PagePermission::Microphone
                                   ? "geolocation"
                                   : std::string(casement::permission_announcement(c.permission));
      auto announced = app->invoke(c.window, *c.announced_from, "casement:permissions.announce",
                                   Json{{"permission", kind}});
      // A failed announcement must stop the test here; otherwise the cases that expect a refusal
      // would pass for the wrong reason.
      ASSERT_TRUE(announced.ok) << announced.text;
    }
    // Stays empty until the callback runs, which keeps "never answered" apart from "refused". The
    // callback holds a reference to it, so it must outlive drain().
    std::optional<bool> allowed;
    app->run_on_ui([&] {
      app->decide_page_permission(c.window, c.asking_page, c.permission,
                                  [&](bool answer) { allowed = answer; });
    });
    ASSERT_TRUE(app->drain());
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(*allowed, c.asked);  // the dialog is answered "Allow"
    EXPECT_EQ(app->dialogs().size(), c.asked ? 1u : 0u);
  }
  ::unsetenv("XDG_DATA_HOME");
}

TEST(PagePermissions, AnAnswerIsRememberedForTheOriginUntilThePageResetsIt) {
  zorvi::testing::ScratchDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  auto app = HeadlessApp::create(test_config());
  app->add_window("main", app_page);
  app->set_dialog_answer(false);
  // Each request the page announces; the answer "Deny" is remembered.
  auto ask = [&] {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda has to
    // return one. The announced kind is "media", while the permission asked for is Camera.
    EXPECT_TRUE(app->invoke("main", app_page, "casement:permissions.announce",
                            Json{{"permission", "media"}})
                    .ok);
    std::optional<bool> allowed;
    app->run_on_ui([&] {
      app->decide_page_permission("main", app_page, PagePermission::Camera,
                                  [&](bool answer) { allowed = answer; });
    });
    EXPECT_TRUE(app->drain());
    return allowed;
  };
  EXPECT_EQ(ask(), false);
  EXPECT_EQ(app->dialogs().size(), 1u);
  // Announced and asked again in full, yet the dialog count stays at 1: the second refusal comes
  // from the remembered answer.
  EXPECT_EQ(ask(), false);
  EXPECT_EQ(app->dialogs().size(), 1u) << "asked again although remembered";
  auto listed = app->invoke("main", app_page, "casement:permissions.list");
  ASSERT_TRUE(listed.ok) << listed.text;
  // The answer is kept under the bare origin, without the /notes path, and under "camera" rather
  // than the announced "media".
  EXPECT_EQ(listed.value, Json::parse(R"([{"answer": "denied", "origin":
      "https://127.0.0.1:47801", "permission": "camera"}])"));
  auto reset =
      app->invoke("main", app_page, "casement:permissions.reset", Json{{"permission", "camera"}});
  ASSERT_TRUE(reset.ok) << reset.text;
  // Switched to allow, so that a true answer below proves a new dialog was shown; a leftover
  // remembered answer would still give false.
  app->set_dialog_answer(true);
  EXPECT_EQ(ask(), true);
  EXPECT_EQ(app->dialogs().size(), 2u);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
