// Start at login: in a sandbox through the desktop's Background portal, a stand-in on the
// test's own session bus answering each RequestBackground as the desktop would (granted, the
// person's no, background without autostart); outside one, the autostart entry and no portal.
#include "casement/gtk/start_at_login.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using casement::BackgroundSettings;
using casement::gtk::StartAtLogin;
using Result = std::expected<void, casement::Error>;

constexpr const char* identifier = "test.casement.start.at.login";

// Runs the thread's main context until `done` is answered; the guard only keeps a lost answer
// from hanging the test.
Result set(StartAtLogin& login, bool enabled) {
  std::optional<Result> result;
  login.set(enabled, [&](Result answer) { result = std::move(answer); });
  bool given_up = false;
  const guint guard = g_timeout_add_seconds(
      60,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &given_up);
  while (!result && !given_up)
    g_main_context_iteration(nullptr, TRUE);
  if (!given_up)
    g_source_remove(guard);
  if (!result)
    return std::unexpected(casement::Error{casement::ErrorKind::Platform, "never answered"});
  return *result;
}

GVariant* control(const char* method, GVariant* args) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus ? g_dbus_connection_call_sync(
                              bus, "org.freedesktop.portal.Desktop",
                              "/org/freedesktop/portal/desktop", "org.zorvi.test.BackgroundControl",
                              method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error)
                        : nullptr;
  if (!reply)
    ADD_FAILURE() << method << ": " << (error ? error->message : "no bus");
  return reply;
}

// What the portal was asked, as the test checks it.
struct Request {
  guint32 count = 0;
  std::optional<bool> autostart;
  std::vector<std::string> commandline;
  std::optional<bool> dbus_activatable;
  bool has_token = false;
  bool has_reason = false;
};

Request requests() {
  Request request;
  g_autoptr(GVariant) reply = control("Requests", nullptr);
  if (!reply)
    return request;
  g_autoptr(GVariant) options = nullptr;
  g_variant_get(reply, "(u@a{sv})", &request.count, &options);
  gboolean flag = FALSE;
  if (g_variant_lookup(options, "autostart", "b", &flag))
    request.autostart = flag;
  if (g_variant_lookup(options, "dbus-activatable", "b", &flag))
    request.dbus_activatable = flag;
  g_autofree const char** argv = nullptr;
  if (g_variant_lookup(options, "commandline", "^a&s", &argv)) {
    for (const char** arg = argv; *arg; ++arg)
      request.commandline.emplace_back(*arg);
  }
  const char* text = nullptr;
  request.has_token = g_variant_lookup(options, "handle_token", "&s", &text) && *text;
  request.has_reason = g_variant_lookup(options, "reason", "&s", &text) && *text;
  return request;
}

// The stand-in portal, running until the test ends.
class Portal {
 public:
  Portal() {
    g_autoptr(GError) error = nullptr;
    m_process = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, CASEMENT_BACKGROUND_PORTAL,
                                 nullptr);
    if (!m_process) {
      ADD_FAILURE() << error->message;
      return;
    }
    g_autoptr(GDataInputStream) out =
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
    g_autofree char* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    m_ready = line && std::string(line) == "portal ready";
  }
  ~Portal() {
    if (m_process) {
      g_subprocess_force_exit(m_process);
      g_subprocess_wait(m_process, nullptr, nullptr);
      g_object_unref(m_process);
    }
  }
  bool ready() const { return m_ready; }

 private:
  GSubprocess* m_process = nullptr;
  bool m_ready = false;
};

TEST(StartAtLogin, ASandboxAsksTheBackgroundPortal) {
  zorvi::testing::ScratchDir scratch;
  const fs::path config_home = scratch.path() / "config";
  const fs::path settings_file = scratch.path() / "data" / "background.json";
  const fs::path entry = casement::autostart_entry_path(config_home, identifier);
  BackgroundSettings settings(settings_file);
  StartAtLogin login({.sandboxed = true,
                      .config_home = config_home,
                      .identifier = identifier,
                      .product_name = "Casement Test"},
                     [&]() -> BackgroundSettings& { return settings; });
  const std::string executable = fs::read_symlink("/proc/self/exe").string();

  // No portal on the bus: a clear error, and nothing changed.
  auto absent = set(login, true);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, casement::ErrorKind::Platform);
  EXPECT_NE(absent.error().message.find("org.freedesktop.portal.Desktop"), std::string::npos)
      << absent.error().message;
  EXPECT_EQ(login.enabled(), false);

  Portal portal;
  ASSERT_TRUE(portal.ready());
  struct Step {
    const char* name;
    guint32 response;  // the portal's: 0 granted, 1 the person said no
    bool autostart_granted;
    bool enable;
    std::optional<std::string> error;
    bool enabled_after;
  };
  const std::vector<Step> steps = {
      {"turned on", 0, true, true, std::nullopt, true},
      {"the person says no", 1, true, false, "the desktop refused", true},
      {"turned off", 0, true, false, std::nullopt, false},
      {"background granted without autostart", 0, false, true, "the desktop refused", false},
  };
  guint32 count = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    g_autoptr(GVariant) answered =
        control("SetAnswer", g_variant_new("(ub)", step.response, step.autostart_granted));
    auto result = set(login, step.enable);
    if (step.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *step.error);
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
    const Request asked = requests();
    EXPECT_EQ(asked.count, ++count);
    EXPECT_EQ(asked.autostart, step.enable);
    EXPECT_EQ(asked.commandline, (std::vector<std::string>{executable, "--background"}));
    EXPECT_EQ(asked.dbus_activatable, false);
    EXPECT_TRUE(asked.has_token);
    EXPECT_TRUE(asked.has_reason);
    EXPECT_EQ(login.enabled(), step.enabled_after);
    // Remembered in the file, for the next launch.
    EXPECT_EQ(BackgroundSettings(settings_file).start_at_login(), step.enabled_after);
    // The portal writes the entry where the desktop reads it; the sandbox writes none.
    EXPECT_FALSE(fs::exists(entry));
  }

  // Outside the sandbox the entry is written and removed, and the portal is not asked.
  StartAtLogin unsandboxed({.sandboxed = false,
                            .config_home = config_home,
                            .identifier = identifier,
                            .product_name = "Casement Test"},
                           [&]() -> BackgroundSettings& { return settings; });
  EXPECT_TRUE(set(unsandboxed, true));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(unsandboxed.enabled(), true);
  EXPECT_TRUE(set(unsandboxed, false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(requests().count, count);
}

}  // namespace
