/*
 * Drives the updater from end to end against a loopback release server and a headless app. The
 * fixture holds a small installed bundle, a signed package and the manifest that offers it; serve
 * registers the routes and starts the server, then settings() points an updater at it and
 * start_app builds the app around that updater. From there a test either spawns the launch check
 * and drains the app, or invokes the page commands one by one. What happened is then read from
 * several sides: log lines, dialogs, progress windows, the paths the server was asked for, the
 * executable's bytes and the restart request.
 */
#include "app_updates/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "casement/core/builder.hpp"
#include "casement/headless/headless_app.hpp"
#include "foundation/log.hpp"
#include "loopback_server.hpp"
#include "update_fixtures.hpp"

namespace zorvi::app_updates {
namespace {

namespace fs = std::filesystem;
using casement::headless::HeadlessApp;
using test::LoopbackServer;
using testing::directory;
using testing::file;
using testing::make_tar_gz;

// Lies under the app origin that start_app configures and matches its access rule, so commands
// invoked from this page in the main window are permitted.
constexpr const char* app_page = "https://127.0.0.1:47801/settings";

// A release server, an installed bundle and the shell's updater on the headless runtime.
class UpdateFlow {
 public:
  // `offered` changes just the version in the manifest. The package keeps its zorvi-2.0.0 folder
  // and its signature whatever is offered, so UpdateFlow("1.0.0") announces the version start_app
  // reports as current, with a package that would still verify.
  explicit UpdateFlow(std::string_view offered = "2.0.0") {
    testing::write_bytes(bundle() / "bin" / "zorvi", "old executable");
    m_package = make_tar_gz({directory("zorvi-2.0.0/"), directory("zorvi-2.0.0/bin/"),
                             file("zorvi-2.0.0/bin/zorvi", "new executable", 0755),
                             file("zorvi-2.0.0/share/big", testing::noise(200000))});
    // The signature covers the package bytes alone, not the manifest around them. That is why
    // serving other bytes later under the same manifest makes verification fail.
    m_signature = m_key.sign(m_package);
    // URL is a placeholder that serve replaces for each request. It must stay ahead of the
    // signature, because the replacement takes the first match in the text and base64-like data
    // could hold the same three letters.
    m_manifest = R"({"version":")" + std::string(offered) + R"(","notes":"n","url":"URL",)" +
                 R"("signature":")" + m_signature + R"("})";
  }

  fs::path bundle() const { return m_scratch.path() / "apps" / "zorvi"; }
  // dpkg's file lists, laid out as /var/lib/dpkg/info is; empty unless a test writes one.
  fs::path dpkg_info() const { return m_scratch.path() / "dpkg-info"; }
  LoopbackServer& server() { return m_server; }
  const std::string& package() const { return m_package; }
  std::string public_key() const { return m_key.public_key(); }

  // Serves the manifest at /check, naming `package_path` as the package.
  void serve(std::string package_path, std::string served_package = "") {
    std::string manifest = m_manifest;
    // Kept in a member because the /check handler runs later, when a request comes in, and reads
    // both the path and the server's origin at that time.
    m_package_path = package_path;
    m_server.on("/check", [this](const httplib::Request&, httplib::Response& response) {
      std::string body = m_manifest;
      // Replaces the three placeholder letters with a full address: the server's origin followed
      // by, say, /package. The search is case-sensitive, so the lower-case key "url" before it is
      // not hit.
      body.replace(body.find("URL"), 3, m_server.origin() + m_package_path);
      response.set_content(body, "application/json");
    });
    // An empty `served_package` means the signed bytes; anything else is served in their place
    // under the unchanged manifest and signature. The handlers below capture their own copy, so
    // they don't depend on this local.
    std::string bytes = served_package.empty() ? m_package : served_package;
    m_server.on("/package", [bytes](const httplib::Request&, httplib::Response& response) {
      response.set_content(bytes, "application/octet-stream");
    });
    m_server.on("/broken", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
    });
    m_server.on("/chunked", [bytes](const httplib::Request&, httplib::Response& response) {
      // A chunked response carries no content length, which is how the tests reach the updater's
      // unknown-size path. The provider is created inside the handler, so `offset` starts at 0 for
      // each request.
      response.set_chunked_content_provider(
          "application/octet-stream",
          [bytes, offset = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
            // Reached on the call after the last piece; done() ends the body. Without it the
            // client would go on waiting for more data.
            if (offset >= bytes.size()) {
              sink.done();
              return true;
            }
            // Pieces hold 32768 bytes except the last, which holds what is left. A body of 200000
            // bytes would go out as six full pieces, 196608 bytes together, and a seventh of 3392.
            std::size_t n = std::min<std::size_t>(32768, bytes.size() - offset);
            sink.write(bytes.data() + offset, n);
            offset += n;
            return true;
          });
    });
    // Starting comes last, so the routes above are in place before the first request. A test that
    // needs a route of its own has to register it before it calls serve.
    ASSERT_TRUE(m_server.start());
  }

  std::shared_ptr<HeadlessApp> start_app(UpdaterSettings settings) {
    // An empty path stands for the fixture's own bundle. A test that sets another path changes
    // what the updater believes it is running from, while the bundle in the scratch folder stays
    // where it is.
    if (settings.executable.empty())
      settings.executable = bundle() / "bin" / "zorvi";
    settings.extra_ca_file = ZORVI_TEST_CA;
    // Fixed for all tests: an offered 2.0.0 is newer and an offered 1.0.0 is the same version.
    settings.current_version = "1.0.0";
    casement::Builder builder;
    builder.add_dialog().add_process().add_updater(
        std::make_shared<ShellUpdater>(std::move(settings)));
    casement::AppConfig config;
    config.identifier = "test.zorvi.updates";
    config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
    config.deep_link_schemes = {"zorvi"};
    // Grants the updater commands to one window on one origin. The origin is listed both bare and
    // with a path pattern, and app_page matches the second. The platform-auth window added below
    // is not named here, so it gets no updater permission even though it shows the same page.
    config.access_rules = {{"main-capability",
                            {"main"},
                            {"https://127.0.0.1:47801", "https://127.0.0.1:47801/*"},
                            {"process:default", "updater:default"}}};
    auto app = HeadlessApp::build(std::move(builder), std::move(config));
    if (!app) {
      // An ASSERT macro returns without a value and so cannot be used in a function that returns
      // one. The failure is recorded here and the caller gets null.
      ADD_FAILURE() << app.error().message;
      return nullptr;
    }
    (*app)->add_window("main", app_page);
    (*app)->add_window("platform-auth", app_page);
    return *app;
  }

  // Returned by value, so a test can blank the key, swap the endpoints or set the executable
  // before handing the result to start_app.
  UpdaterSettings settings() {
    return {.public_key = public_key(),
            .endpoints = m_server.origin() + "/check",
            .dpkg_info = dpkg_info()};
  }

  // The requested paths in the order the server lists them, repeats included: two failing
  // endpoints on one route show up as two equal entries.
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const auto& request : m_server.requests())
      paths.push_back(request.path);
    return paths;
  }

 private:
  testing::ScratchDir m_scratch;
  // Built from a path inside m_scratch, so the scratch folder has to be declared before the key.
  testing::MinisignKey m_key{m_scratch.path() / "key"};
  LoopbackServer m_server;
  std::string m_package;
  std::string m_signature;
  std::string m_manifest;
  std::string m_package_path;
};

// Takes the accepted path twice, once with a content length and once without. The two runs differ
// in the total printed in the log and in how the progress window moves; the dialogs, the installed
// bytes and the restart must be the same.
TEST(UpdateFlow, InstallNowDownloadsVerifiesInstallsAndRestarts) {
  struct Case {
    const char* name;
    const char* package_path;
    std::string total_text;
  };
  const Case cases[] = {
      {"announced length", "/package", ""},  // filled below
      {"no announced length", "/chunked", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFlow flow;
    flow.serve(c.package_path);
    // The package size is not known until the fixture has built it, so an empty total_text is
    // resolved here. A package of 201000 bytes gives "201000 bytes"; the chunked case keeps
    // "unknown", with no unit after it.
    const std::string total =
        c.total_text.empty() ? std::to_string(flow.package().size()) + " bytes" : c.total_text;
    // Created before the app, so that no line the check writes is missed.
    log::Capture capture;
    auto app = flow.start_app(flow.settings());
    spawn_update_check(*app);
    ASSERT_TRUE(app->drain());

    auto dialogs = app->dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].title, "Zorvi update available");
    EXPECT_EQ(dialogs[0].message,
              "Zorvi 2.0.0 is available.\n\nYou are currently on 1.0.0.\nThe app will download "
              "the update and may close during installation on Windows.\n\nInstall now?");
    EXPECT_EQ(dialogs[0].kind, casement::DialogKind::Info);
    EXPECT_EQ(dialogs[0].buttons, casement::DialogButtons::OkCancel);
    EXPECT_EQ(dialogs[0].accept_label, "Install now");
    EXPECT_EQ(dialogs[0].reject_label, "Later");
    EXPECT_EQ(dialogs[1].title, "Update installed");
    EXPECT_EQ(dialogs[1].message, "Zorvi 2.0.0 has been installed and will restart now.");
    EXPECT_EQ(dialogs[1].kind, casement::DialogKind::Info);
    EXPECT_EQ(dialogs[1].buttons, casement::DialogButtons::Ok);
    EXPECT_EQ(dialogs[1].accept_label, "Restart");

    auto lines = capture.lines();
    // At least a start line, one progress line and an end line. The loop below relies on this,
    // since it skips the first and last entries.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Desktop auto-update: downloading version 2.0.0.");
    EXPECT_EQ(lines.back(), "Desktop auto-update: download finished.");
    // Each progress line reports the bytes of its own piece, not a running total, so the numbers
    // must add up to the package size. Pieces of 32768, 32768 and 10000 would make 75536.
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const std::string prefix = "Desktop auto-update progress: downloaded ";
      ASSERT_TRUE(lines[i].starts_with(prefix));
      EXPECT_TRUE(lines[i].ends_with(" bytes (total size: " + total + ")."));
      // stoull reads the digits right after the prefix and stops at the space before "bytes", so
      // the rest of the line does not need to be cut off.
      sum += std::stoull(lines[i].substr(prefix.size()));
    }
    EXPECT_EQ(sum, flow.package().size());

    auto windows = app->progress_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].dialog.message, "Downloading Zorvi 2.0.0…");
    EXPECT_TRUE(windows[0].closed);
    // With a known length the bar receives fractions and must end at exactly 1.0. Without one
    // there is nothing to divide by, so the window pulses and must never be given a fraction.
    if (c.total_text.empty()) {
      ASSERT_FALSE(windows[0].fractions.empty());
      EXPECT_EQ(windows[0].fractions.back(), 1.0);
    } else {
      EXPECT_GT(windows[0].pulses, 0);
      EXPECT_TRUE(windows[0].fractions.empty());
    }

    EXPECT_EQ(testing::read_bytes(flow.bundle() / "bin" / "zorvi"), "new executable");
    EXPECT_TRUE(app->restart_requested());
    // The restart command takes the installed executable's full path in place of the bare name and
    // drops the deep link, whose scheme is among those configured in start_app; otherwise the
    // restarted app would open the link again. Other arguments are kept.
    EXPECT_EQ(app->restart_command_for({"zorvi", "zorvi://notes/1", "--verbose"}),
              (std::vector<std::string>{(flow.bundle() / "bin" / "zorvi").string(), "--verbose"}));
  }
}

// Five ways for the launch check to end with the old executable in place and no restart. Each row
// states the log, dialogs and requests in full, so an extra dialog or a needless request fails as
// surely as a missing one.
TEST(UpdateFlow, OutcomesWithoutAnInstall) {
  struct Case {
    const char* name;
    const char* offered;
    bool key;
    bool accept;
    bool flipped;
    // Replaces the default endpoint instead of adding to it. Paths are given without the origin,
    // because each case has its own server.
    std::vector<std::string> endpoints;  // paths on the server; empty: /check
    std::vector<std::string> lines;      // exactly; "PREFIX*" matches the start
    std::vector<std::string> dialog_titles;
    std::vector<std::string> paths;
  };
  // The rows also fix how far each run gets. Without a key nothing is requested; with "Later" only
  // /check is, so the download must not begin before the user accepts; a package that fails
  // verification has been downloaded in full, which is why its log still ends with the finished
  // line.
  const Case cases[] = {
      {"no key: only the disabled line, no request",
       "2.0.0",
       false,
       true,
       false,
       {},
       {std::string(disabled_without_key_line)},
       {},
       {}},
      {"the same version",
       "1.0.0",
       true,
       true,
       false,
       {},
       {"Desktop auto-update: no new version available."},
       {},
       {"/check"}},
      {"every endpoint fails: one line, no dialog",
       "2.0.0",
       true,
       true,
       false,
       {"/broken", "/broken"},
       {"Desktop auto-update check failed: Could not fetch a valid release JSON from the remote"},
       {},
       {"/broken", "/broken"}},
      {"later: nothing happens",
       "2.0.0",
       true,
       false,
       false,
       {},
       {},
       {"Zorvi update available"},
       {"/check"}},
      {"a package that does not verify",
       "2.0.0",
       true,
       true,
       true,
       {},
       {"Desktop auto-update: downloading version 2.0.0.", "Desktop auto-update progress: *",
        "Desktop auto-update: download finished."},
       {"Zorvi update available", "Update failed"},
       {"/check", "/package"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFlow flow(c.offered);
    std::string flipped = flow.package();
    // Flips one bit in the middle byte. The length stays the same, so the signature check is what
    // tells the two packages apart.
    flipped[flipped.size() / 2] ^= 0x01;
    flow.serve("/package", c.flipped ? flipped : "");
    UpdaterSettings settings = flow.settings();
    if (!c.key)
      settings.public_key = "";
    if (!c.endpoints.empty()) {
      // Endpoints are one comma-separated string. Two /broken entries become two addresses with a
      // comma after each, and the expected two requests show that the trailing comma adds no
      // third.
      settings.endpoints.clear();
      for (const auto& path : c.endpoints)
        settings.endpoints += flow.server().origin() + path + ",";
    }
    log::Capture capture;
    auto app = flow.start_app(settings);
    // Set before the app is drained, so the answer is ready when the offer dialog comes up.
    app->set_dialog_answer(c.accept);
    spawn_update_check(*app);
    ASSERT_TRUE(app->drain());

    auto lines = capture.lines();
    // The number of progress lines depends on how the body was split on its way, so each run of
    // them is reduced to its first line. Start, progress, progress, progress, finished becomes
    // start, progress, finished: three entries, as the table expects.
    std::vector<std::string> kept;
    for (const auto& line : lines)
      if (!line.starts_with("Desktop auto-update progress: ") || kept.empty() ||
          !kept.back().starts_with("Desktop auto-update progress: "))
        kept.push_back(line);
    ASSERT_EQ(kept.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // A trailing star is cut off and the rest compared as a prefix, since the byte count after
      // "progress: " varies. Lines without a star must match exactly.
      if (c.lines[i].ends_with("*"))
        EXPECT_TRUE(kept[i].starts_with(c.lines[i].substr(0, c.lines[i].size() - 1))) << kept[i];
      else
        EXPECT_EQ(kept[i], c.lines[i]);
    }
    std::vector<std::string> titles;
    for (const auto& dialog : app->dialogs())
      titles.push_back(dialog.title);
    EXPECT_EQ(titles, c.dialog_titles);
    if (c.flipped) {
      // The failure dialog follows the offer, so it is the last one shown.
      auto failure = app->dialogs().back();
      EXPECT_EQ(failure.message,
                "Zorvi could not install the update.\n\nThe signature verification failed");
      EXPECT_EQ(failure.kind, casement::DialogKind::Error);
      EXPECT_EQ(failure.buttons, casement::DialogButtons::Ok);
      EXPECT_EQ(failure.accept_label, "Dismiss");
    }
    EXPECT_EQ(flow.paths(), c.paths);
    EXPECT_EQ(testing::read_bytes(flow.bundle() / "bin" / "zorvi"), "old executable");
    EXPECT_FALSE(app->restart_requested());
  }
}

// Copies owned by the package manager must be skipped before any request is made. The last case is
// the counterpart: a bundle that no list names is still offered the update, even though dpkg lists
// exist.
TEST(UpdateFlow, PackageManagerInstallationsAreNeverOffered) {
  const std::string skipped =
      "Desktop auto-update skipped: updates come from the system's package manager";
  struct Case {
    std::string name;
    std::string executable;  // empty: the unpacked bundle
    bool listed;             // a dpkg file list names the unpacked bundle's executable
    std::vector<std::string> lines;
    std::vector<std::string> dialog_titles;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"a dpkg package owns the executable", "", true, {skipped}, {}, {}},
      {"installed under /usr", "/usr/bin/zorvi", false, {skipped}, {}, {}},
      {"installed under /usr/local", "/usr/local/bin/zorvi", false, {skipped}, {}, {}},
      {"an unpacked tarball beside dpkg packages",
       "",
       false,
       {},
       {"Zorvi update available"},
       {"/check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFlow flow;
    flow.serve("/package");
    // Written in all cases, so the tarball case has a list to search and must come out as unowned
    // because nothing matches, not because the folder is empty.
    testing::write_bytes(flow.dpkg_info() / "coreutils.list", "/.\n/usr\n/usr/bin/ls\n");
    if (c.listed) {
      testing::write_bytes(flow.dpkg_info() / "zorvi.list",
                           "/.\n" + (flow.bundle() / "bin" / "zorvi").string() + "\n");
    }
    UpdaterSettings settings = flow.settings();
    // An empty string leaves the choice to start_app, which fills in the scratch bundle's
    // executable. The /usr paths are only names for the updater to judge; nothing is installed
    // there.
    settings.executable = c.executable;
    log::Capture capture;
    auto app = flow.start_app(settings);
    // Only the tarball case reaches a dialog. Declining it ends the run after /check, which is why
    // its expected log is empty.
    app->set_dialog_answer(false);
    spawn_update_check(*app);
    ASSERT_TRUE(app->drain());
    EXPECT_EQ(capture.lines(), c.lines);
    std::vector<std::string> titles;
    for (const auto& dialog : app->dialogs())
      titles.push_back(dialog.title);
    EXPECT_EQ(titles, c.dialog_titles);
    EXPECT_EQ(flow.paths(), c.paths);
  }
}

TEST(UpdateFlow, CancelStopsTheDownloadAndInstallsNothing) {
  UpdateFlow flow;
  // The package's first piece arrives, then the server waits until the test is done.
  std::mutex mutex;
  // `released` is guarded by `mutex`: the server's handler waits for it and the test sets it.
  std::condition_variable released_changed;
  bool released = false;
  // Must be registered before serve, which starts the server. The handler refers to this test's
  // locals, so they have to stay alive while a request is being answered.
  flow.server().on("/slow", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [&, sent = false](size_t, httplib::DataSink& sink) mutable {
          // `sent` belongs to this one response. The first call sends 4096 bytes taken straight
          // from the package string, which must therefore be at least that long; the next call
          // waits below.
          if (!sent) {
            sent = true;
            return sink.write(flow.package().data(), 4096);
          }
          std::unique_lock lock(mutex);
          // The predicate covers a release that came before the wait began as well as spurious
          // wake-ups. The limit of 30 seconds keeps the handler from blocking forever if the test
          // never releases it.
          released_changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
          sink.done();
          return true;
        });
  });
  flow.serve("/slow");
  log::Capture capture;
  auto app = flow.start_app(flow.settings());
  spawn_update_check(*app);
  // Runs the UI queue until the first piece has been shown, then presses Cancel.
  bool cancelled = false;
  // drain returns true once the app has finished its work, which ends the loop. Otherwise it runs
  // for up to 100 ms a turn, so 300 turns bound the wait at about 30 seconds instead of letting a
  // stuck download hang the test.
  for (int turn = 0; turn < 300 && !app->drain(std::chrono::milliseconds(100)); ++turn) {
    auto windows = app->progress_windows();
    // The response has no length, so an arrived piece shows as a pulse and not as a fraction.
    // Waiting for one means the cancel falls in the middle of a download, and `cancelled` makes
    // sure the button is pressed once.
    if (!cancelled && !windows.empty() && windows[0].pulses > 0) {
      app->press_progress_cancel(0);
      cancelled = true;
    }
  }
  {
    // The release comes before the ASSERT lines below: a failed ASSERT returns at once and would
    // leave the handler waiting out its 30 seconds.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_changed.notify_all();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(app->drain());
  EXPECT_TRUE(capture.contains("Desktop auto-update: download cancelled."));
  EXPECT_FALSE(capture.contains("Desktop auto-update: download finished."));
  std::vector<std::string> titles;
  for (const auto& dialog : app->dialogs())
    titles.push_back(dialog.title);
  // Only the offer was shown. A cancel is the user's own choice, so it must bring up neither a
  // failure dialog nor the installed one.
  EXPECT_EQ(titles, std::vector<std::string>{"Zorvi update available"});
  EXPECT_TRUE(app->progress_windows()[0].closed);
  EXPECT_EQ(testing::read_bytes(flow.bundle() / "bin" / "zorvi"), "old executable");
  EXPECT_FALSE(app->restart_requested());
}

// The page API's updater: the app's settings page drives the check, the download and the
// install through the same client and the same signature verification.
TEST(UpdateFlow, DrivenByTheAppsPage) {
  // Steps run in order against one app, and the updater remembers the outcome of the earlier ones:
  // a download needs a check that found an update, and an install needs a download that was
  // verified.
  struct Step {
    std::string command;  // after "casement:updater."
    bool ok;
    std::string text;  // the rejection, or the resolved JSON text
  };
  struct Case {
    std::string name;
    std::string offered;
    bool flipped = false;  // the served package is not the signed one
    bool listed = false;   // a dpkg package owns the executable
    bool configured = true;
    std::vector<Step> steps;
    bool installed = false;
  };
  const std::string pm = "updates come from the package manager";
  // Compared as text, so key order and the explicit null matter. The date is null because the
  // manifest has none, and the package address and signature are not passed on to the page.
  const std::string offer =
      R"({"currentVersion":"1.0.0","date":null,"notes":"n","version":"2.0.0"})";
  // Rows leave out the fields that keep their defaults. In the wrong-package row the install after
  // the failed download must be refused as if nothing had been downloaded, which shows that bytes
  // failing verification are not kept for later. In the package manager's row each command is
  // turned away, not just the first.
  const std::vector<Case> cases = {
      {.name = "check, download and install",
       .offered = "2.0.0",
       .steps = {{"check", true, offer}, {"download", true, "null"}, {"install", true, "null"}},
       .installed = true},
      {.name = "download and install in one call",
       .offered = "2.0.0",
       .steps = {{"check", true, offer}, {"download_and_install", true, "null"}},
       .installed = true},
      {.name = "no newer release",
       .offered = "1.0.0",
       .steps = {{"check", true, "null"},
                 {"download", false, "there is no update to download: check for one first"}}},
      {.name = "out of order",
       .offered = "2.0.0",
       .steps = {{"download", false, "there is no update to download: check for one first"},
                 {"install", false,
                  "there is no downloaded update to install: download it first"}}},
      {.name = "a package that is not the signed one",
       .offered = "2.0.0",
       .flipped = true,
       .steps = {{"check", true, offer},
                 {"download", false, "The signature verification failed"},
                 {"install", false,
                  "there is no downloaded update to install: download it first"}}},
      {.name = "a package manager's installation",
       .offered = "2.0.0",
       .listed = true,
       .steps = {{"check", false, pm},
                 {"download", false, pm},
                 {"install", false, pm},
                 {"download_and_install", false, pm}}},
      {.name = "no update service in this build",
       .offered = "2.0.0",
       .configured = false,
       .steps = {{"check", false, "no update service is configured for this build"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFlow flow(c.offered);
    std::string flipped = flow.package();
    flipped[flipped.size() / 2] ^= 0x01;
    flow.serve("/package", c.flipped ? flipped : "");
    if (c.listed) {
      testing::write_bytes(flow.dpkg_info() / "zorvi.list",
                           "/.\n" + (flow.bundle() / "bin" / "zorvi").string() + "\n");
    }
    UpdaterSettings settings = flow.settings();
    // Both values are blanked, unlike the launch test, which clears only the key. The page gets a
    // rejection it can show, where the launch check just writes a log line.
    if (!c.configured) {
      settings.public_key = "";
      settings.endpoints = "";
    }
    auto app = flow.start_app(settings);
    ASSERT_TRUE(app);
    for (const auto& step : c.steps) {
      auto result = app->invoke("main", app_page, "casement:updater." + step.command);
      // Checked first, because without an answer the ok flag and text below would mean nothing.
      ASSERT_TRUE(result.answered) << step.command;
      EXPECT_EQ(result.ok, step.ok) << step.command << ": " << result.text;
      // A success is compared by its JSON, so a command that resolves to nothing reads "null"; a
      // rejection is compared by its message.
      EXPECT_EQ(result.ok ? result.value.dump() : result.text, step.text) << step.command;
    }
    // The page's progress reads what arrived; the dialogs stay with the launch's own check.
    auto progress = app->invoke("main", app_page, "casement:updater.progress");
    ASSERT_TRUE(progress.ok) << progress.text;
    EXPECT_EQ(progress.value["running"], false);
    // The counters are checked only where a whole package was installed. They still hold the full
    // size after the install has finished, with `running` back to false.
    if (c.installed) {
      EXPECT_EQ(progress.value["downloaded"], flow.package().size());
      EXPECT_EQ(progress.value["total"], flow.package().size());
    }
    EXPECT_TRUE(app->dialogs().empty());
    EXPECT_EQ(testing::read_bytes(flow.bundle() / "bin" / "zorvi"),
              c.installed ? "new executable" : "old executable");
    EXPECT_EQ(app->restart_requested(), c.installed);
  }
}

TEST(UpdateFlow, RefusedToOtherWindowsAndPagesLikeUnknownCommands) {
  // The server is up and offers a newer version, so a command that slipped through would leave a
  // trace in the requests.
  UpdateFlow flow;
  flow.serve("/package");
  auto app = flow.start_app(flow.settings());
  ASSERT_TRUE(app);
  struct Place {
    const char* name;
    const char* window;
    const char* url;
  };
  // Each place breaks one half of the access rule: the first has the right page in a window that
  // is not listed, the second the right window on a foreign origin. Window and origin must both
  // match.
  const Place places[] = {
      {"the sign-in window", "platform-auth", app_page},
      {"the main window off the app origin", "main", "https://example.test/settings"},
  };
  for (const auto& place : places) {
    for (const char* command :
         {"check", "download", "progress", "install", "download_and_install"}) {
      const std::string name = std::string("casement:updater.") + command;
      auto result = app->invoke(place.window, place.url, name);
      EXPECT_FALSE(result.ok) << place.name << " " << command;
      // The reply is the one an unknown command gets, so a page without permission cannot tell
      // that the updater exists. It repeats the full name, for example "unknown command
      // `casement:updater.check`".
      EXPECT_EQ(result.text, "unknown command `" + name + "`") << place.name;
    }
  }
  // Refusal has to come before the updater acts: ten calls, two places with five commands each,
  // and not one request.
  EXPECT_TRUE(flow.paths().empty());
  EXPECT_EQ(testing::read_bytes(flow.bundle() / "bin" / "zorvi"), "old executable");
}

}  // namespace
}  // namespace zorvi::app_updates
