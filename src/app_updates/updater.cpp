#include "app_updates/updater.hpp"

#include <algorithm>
#include <atomic>

#include "app_updates/install.hpp"
#include "foundation/log.hpp"

namespace zorvi::app_updates {
namespace {

std::shared_ptr<ShellUpdater> shell_updater(casement::AppHandle& app) {
  return std::dynamic_pointer_cast<ShellUpdater>(app.updater());
}

}  // namespace

ShellUpdater::ShellUpdater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

bool ShellUpdater::begin_check() {
  std::lock_guard lock(m_mutex);
  return !std::exchange(m_checked, true);
}

std::expected<std::optional<UpdateClient>, Error> ShellUpdater::update_client() {
  auto config = UpdateConfig::from_build_env(
      {m_settings.public_key, m_settings.endpoints, m_settings.base_url});
  if (!config)
    return std::unexpected(config.error());
  if (!*config)
    return std::nullopt;
  std::shared_ptr<http::Client> http;
  {
    std::lock_guard lock(m_mutex);
    if (!m_http) {
      auto created = http::Client::create({.extra_ca_file = m_settings.extra_ca_file});
      if (!created)
        return std::unexpected(Error{created.error().message});
      m_http = std::move(*created);
    }
    http = m_http;
  }
  auto client = UpdateClient::create(std::move(http), std::move((*config)->endpoints),
                                     std::move((*config)->public_key), m_settings.current_version);
  if (!client)
    return std::unexpected(client.error());
  return std::move(*client);
}

std::string offer_message(const UpdateRecord& record) {
  return "Zorvi " + record.version + " is available.\n\nYou are currently on " +
         record.current_version +
         ".\nThe app will download the update and may close during installation on "
         "Windows.\n\nInstall now?";
}

std::string installed_message(const UpdateRecord& record) {
  return "Zorvi " + record.version + " has been installed and will restart now.";
}

std::string failure_message(std::string_view error) {
  return "Zorvi could not install the update.\n\n" + std::string(error);
}

std::string progress_line(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  return "Desktop auto-update progress: downloaded " + std::to_string(chunk) +
         " bytes (total size: " + (total ? std::to_string(*total) + " bytes" : "unknown") + ").";
}

void spawn_update_check(casement::AppHandle& app) {
  app.spawn([&app] {
    if (auto checked = check_for_updates(app); !checked)
      log::line(check_failed_prefix, log::escaped(checked.error().message));
  });
}

std::expected<void, Error> check_for_updates(casement::AppHandle& app) {
  auto updater = shell_updater(app);
  if (!updater)
    return std::unexpected(Error{"the updater service is not registered"});
  if (!updater->begin_check())
    return {};
  auto client = updater->update_client();
  if (!client)
    return std::unexpected(client.error());
  if (!*client)
    return {};
  const UpdaterSettings& settings = updater->settings();
  if (auto reason = not_replaceable_reason(settings.executable, settings.dpkg_info)) {
    log::line(skipped_prefix, *reason);
    return {};
  }
  auto record = (*client)->check();
  if (!record)
    return std::unexpected(record.error());
  if (!*record) {
    log::line(no_update_line);
    return {};
  }
  casement::DialogService* dialog = app.dialog();
  if (!dialog)
    return std::unexpected(Error{"the dialog service is not registered"});
  // The message is made before the record moves into the callback.
  std::string message = offer_message(**record);
  dialog->show_message({.title = std::string(offer_title),
                        .message = std::move(message),
                        .kind = casement::DialogKind::Info,
                        .buttons = casement::DialogButtons::OkCancel,
                        .accept_label = "Install now",
                        .reject_label = "Later"},
                       [&app, record = std::move(**record)](bool accepted) {
                         if (accepted)
                           app.spawn([&app, record] { install_update(app, record); });
                       });
  return {};
}

void show_error_dialog(casement::AppHandle& app, const std::string& message) {
  if (casement::DialogService* dialog = app.dialog()) {
    (void)dialog->show_message_blocking({.title = std::string(failure_title),
                                         .message = message,
                                         .kind = casement::DialogKind::Error,
                                         .buttons = casement::DialogButtons::Ok,
                                         .accept_label = "Dismiss"});
  }
}

void install_update(casement::AppHandle& app, const UpdateRecord& record) {
  auto fail = [&](std::string_view error) { show_error_dialog(app, failure_message(error)); };
  log::line("Desktop auto-update: downloading version ", log::escaped(record.version), ".");
  auto updater = shell_updater(app);
  casement::DialogService* dialog = app.dialog();
  if (!updater || !dialog)
    return fail("the updater service is not registered");
  auto client = updater->update_client();
  if (!client || !*client)
    return fail(client ? "updates are disabled in this build" : client.error().message);

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto window = dialog->show_progress(
      {.title = "Zorvi update", .message = "Downloading Zorvi " + record.version + "…"},
      [cancelled] { cancelled->store(true); });
  std::uint64_t received = 0;
  UpdateClient::Progress progress{
      .on_chunk =
          [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
            log::line(progress_line(chunk, total));
            received += chunk;
            if (total && *total > 0)
              window->set_fraction(std::min(1.0, static_cast<double>(received) / *total));
            else
              window->pulse();
          },
      .on_finished = [] { log::line(download_finished_line); },
      .keep_going = [cancelled] { return !cancelled->load(); }};
  auto package = (*client)->download(record, progress);
  window->close();
  if (cancelled->load()) {
    log::line(download_cancelled_line);
    return;
  }
  if (!package)
    return fail(package.error().message);

  auto layout = bundle_of_executable(updater->settings().executable);
  if (!layout)
    return fail(layout.error().message);
  if (auto installed = install_package(*package, record.package.signature, *layout); !installed)
    return fail(installed.error().message);

  (void)dialog->show_message_blocking({.title = std::string(installed_title),
                                       .message = installed_message(record),
                                       .kind = casement::DialogKind::Info,
                                       .buttons = casement::DialogButtons::Ok,
                                       .accept_label = "Restart"});
  // The old executable's inode is gone: the new one is started by its path, and the launch's
  // deep links are not handed to it again.
  if (casement::Process* process = app.process())
    process->restart_from(layout->executable_path());
}

}  // namespace zorvi::app_updates
