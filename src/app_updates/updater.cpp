/*
 * Brings a newer release to the user by two routes that share one ShellUpdater. The launch route
 * runs from spawn_update_check through check_for_updates to install_update, speaks through
 * dialogs, and carries the record along in its callbacks. The page route is a series of separate
 * calls, check, download, install, which leave the found record and the package in members for the
 * next call, so they work only in that order. Both routes get their client from update_client. The
 * mutex guards the members that change and is free during transfers and installs, so
 * download_state can answer meanwhile.
 */
#include "app_updates/updater.hpp"

#include <algorithm>
#include <atomic>

#include "app_updates/install.hpp"
#include "foundation/log.hpp"

namespace zorvi::app_updates {
namespace {

// Gives null both when no updater is registered and when the registered one is of another type, so
// callers test the result once for both cases.
std::shared_ptr<ShellUpdater> shell_updater(casement::AppHandle& app) {
  return std::dynamic_pointer_cast<ShellUpdater>(app.updater());
}

}  // namespace

ShellUpdater::ShellUpdater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

// std::exchange hands back the old flag while setting it: the first call reads false and returns
// true, later calls read true and return false. A check that fails afterwards has still used up
// the launch's turn.
bool ShellUpdater::begin_check() {
  std::lock_guard lock(m_mutex);
  return !std::exchange(m_checked, true);
}

// Builds a new UpdateClient on each call; what is kept between calls is the HTTP client. It locks
// m_mutex itself, so a caller must not hold that lock.
std::expected<std::optional<UpdateClient>, Error> ShellUpdater::update_client() {
  auto config = UpdateConfig::from_build_env(
      {m_settings.public_key, m_settings.endpoints, m_settings.base_url});
  if (!config)
    return std::unexpected(config.error());
  if (!*config)
    return std::nullopt;
  std::shared_ptr<http::Client> http;
  {
    // Creation happens under the lock so that two first callers cannot each make a client. A
    // failed creation leaves m_http empty, and the next call tries again.
    std::lock_guard lock(m_mutex);
    if (!m_http) {
      auto created = http::Client::create({.extra_ca_file = m_settings.extra_ca_file});
      if (!created)
        return std::unexpected(Error{created.error().message});
      m_http = std::move(*created);
    }
    // The copied pointer keeps the client alive for use after the lock is released.
    http = m_http;
  }
  auto client = UpdateClient::create(std::move(http), std::move((*config)->endpoints),
                                     std::move((*config)->public_key), m_settings.current_version);
  if (!client)
    return std::unexpected(client.error());
  return std::move(*client);
}

// Narrows update_client for pages: a client that cannot be built is Invalid, while disabled
// updates and an executable that may not be replaced are Refused. Check and download both pass
// through here, so the page is refused before anything is fetched.
std::expected<UpdateClient, casement::Error> ShellUpdater::page_client() {
  using casement::ErrorKind;
  auto client = update_client();
  if (!client)
    return std::unexpected(casement::Error{ErrorKind::Invalid, client.error().message});
  if (!*client)
    return std::unexpected(
        casement::Error{ErrorKind::Refused, std::string(not_configured_page_error)});
  if (auto reason = not_replaceable_reason(m_settings.executable, m_settings.dpkg_info)) {
    // Only the package manager reason is swapped for the page's own wording; other reasons reach
    // the page as they are.
    if (*reason == package_manager_reason)
      return std::unexpected(
          casement::Error{ErrorKind::Refused, std::string(package_manager_page_error)});
    return std::unexpected(casement::Error{ErrorKind::Refused, *reason});
  }
  return std::move(**client);
}

std::expected<std::optional<casement::UpdateOffer>, casement::Error>
ShellUpdater::check_for_page() {
  auto client = page_client();
  if (!client)
    return std::unexpected(client.error());
  auto record = client->check();
  if (!record)
    return std::unexpected(casement::Error{casement::ErrorKind::Transfer, record.error().message});
  std::lock_guard lock(m_mutex);
  // A running download belongs to the record in m_found, so a check made meanwhile leaves both
  // members alone. Otherwise the finished package would be paired with another version's signature
  // at install. With no download running, an empty result also clears the earlier find.
  if (!m_download.running) {
    m_found = *record;
    m_package.reset();
  }
  if (!*record)
    return std::nullopt;
  return casement::UpdateOffer{.version = (*record)->version,
                               .current_version = (*record)->current_version,
                               .notes = (*record)->notes,
                               .date = (*record)->pub_date};
}

std::expected<void, casement::Error> ShellUpdater::download_for_page() {
  using casement::ErrorKind;
  // Must come before the lock below, because update_client takes the same non-recursive mutex.
  auto client = page_client();
  if (!client)
    return std::unexpected(client.error());
  UpdateRecord record;
  {
    std::lock_guard lock(m_mutex);
    // The running test and the setting of the flag share one locked block, so of two simultaneous
    // requests just one starts a download.
    if (m_download.running)
      return std::unexpected(
          casement::Error{ErrorKind::Refused, std::string(download_running_page_error)});
    if (!m_found)
      return std::unexpected(
          casement::Error{ErrorKind::Refused, std::string(nothing_found_page_error)});
    // The record is copied so that the transfer can run unlocked. Dropping the old package now
    // means a failed download leaves nothing to install.
    record = *m_found;
    m_package.reset();
    // Replaces the whole state, so the counts of an earlier attempt do not carry over.
    m_download = {.running = true};
  }
  log::line("Desktop auto-update: downloading version ", log::escaped(record.version), ".");
  UpdateClient::Progress progress{
      .on_chunk =
          [this](std::uint64_t chunk, std::optional<std::uint64_t> total) {
            log::line(progress_line(chunk, total));
            // Taken for each chunk, which is why download must be called without the lock held: it
            // would deadlock here.
            std::lock_guard lock(m_mutex);
            m_download.downloaded += chunk;
            m_download.total = total;
          },
      .on_finished = [] { log::line(download_finished_line); },
      .keep_going = [] { return true; }};
  // The signature is verified over the complete bytes before the package is kept.
  auto package = client->download(record, progress);
  std::lock_guard lock(m_mutex);
  // Cleared before the result is examined, so a failed download can be started again. m_found is
  // still set, and no new check is needed.
  m_download.running = false;
  if (!package)
    return std::unexpected(casement::Error{ErrorKind::Transfer, package.error().message});
  m_package = std::move(*package);
  return {};
}

// Returns a copy made under the lock, so the byte count and the total come from the same moment.
casement::UpdateDownloadState ShellUpdater::download_state() const {
  std::lock_guard lock(m_mutex);
  return m_download;
}

// Installs the kept package and returns the path to start; restarting is left to the caller. The
// replaceability test is repeated here because this method needs no update client and so does not
// go through page_client.
std::expected<std::filesystem::path, casement::Error> ShellUpdater::install_for_page() {
  using casement::ErrorKind;
  if (auto reason = not_replaceable_reason(m_settings.executable, m_settings.dpkg_info)) {
    return std::unexpected(casement::Error{
        ErrorKind::Refused,
        *reason == package_manager_reason ? std::string(package_manager_page_error) : *reason});
  }
  std::string package;
  UpdateRecord record;
  {
    std::lock_guard lock(m_mutex);
    if (!m_package || !m_found)
      return std::unexpected(
          casement::Error{ErrorKind::Refused, std::string(nothing_downloaded_page_error)});
    package = std::move(*m_package);
    // Moving the string out leaves the optional engaged, so it has to be reset or a second call
    // would install an empty package. A failed install therefore needs a new download.
    m_package.reset();
    record = *m_found;
  }
  auto layout = bundle_of_executable(m_settings.executable);
  if (!layout)
    return std::unexpected(casement::Error{ErrorKind::Io, layout.error().message});
  // The package was verified as it downloaded; the signature goes along for the administrator
  // path, which verifies again in its own process.
  if (auto installed = install_package(package, record.package.signature, *layout); !installed)
    return std::unexpected(casement::Error{ErrorKind::Io, installed.error().message});
  log::line("Desktop auto-update: installed version ", log::escaped(record.version), ".");
  return layout->executable_path();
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

// Reports the size of this chunk, not the running sum: a 1024-byte chunk of a 4096-byte file gives
// "downloaded 1024 bytes (total size: 4096 bytes)."
std::string progress_line(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  return "Desktop auto-update progress: downloaded " + std::to_string(chunk) +
         " bytes (total size: " + (total ? std::to_string(*total) + " bytes" : "unknown") + ").";
}

// The task keeps a reference to the application, which must outlive it.
void spawn_update_check(casement::AppHandle& app) {
  app.spawn([&app] {
    if (auto checked = check_for_updates(app); !checked)
      log::line(check_failed_prefix, log::escaped(checked.error().message));
  });
}

// An empty success covers several endings: already checked, updates disabled, installation not
// replaceable, no newer release, or an offer shown. Errors are left for the caller to log.
std::expected<void, Error> check_for_updates(casement::AppHandle& app) {
  auto updater = shell_updater(app);
  if (!updater)
    return std::unexpected(Error{"the updater service is not registered"});
  // Claimed before any network work, so a concurrent second call leaves at once.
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
                         // install_update blocks through the download and its dialogs, so it goes
                         // to the task pool instead of running inside the dialog's callback. The
                         // inner lambda takes its own copy of the record, which outlasts the
                         // callback.
                         if (accepted)
                           app.spawn([&app, record] { install_update(app, record); });
                       });
  return {};
}

// Without a dialog service this does nothing, and the message is not logged either.
void show_error_dialog(casement::AppHandle& app, const std::string& message) {
  if (casement::DialogService* dialog = app.dialog()) {
    (void)dialog->show_message_blocking({.title = std::string(failure_title),
                                         .message = message,
                                         .kind = casement::DialogKind::Error,
                                         .buttons = casement::DialogButtons::Ok,
                                         .accept_label = "Dismiss"});
  }
}

// Works from the record it is given and leaves the page route's m_found and m_package untouched.
// Each failure ends in one dialog; a cancelled download ends with a log line alone.
void install_update(casement::AppHandle& app, const UpdateRecord& record) {
  auto fail = [&](std::string_view error) { show_error_dialog(app, failure_message(error)); };
  log::line("Desktop auto-update: downloading version ", log::escaped(record.version), ".");
  auto updater = shell_updater(app);
  casement::DialogService* dialog = app.dialog();
  if (!updater || !dialog)
    return fail("the updater service is not registered");
  auto client = updater->update_client();
  // Handles an error and disabled updates together. The conditional makes a temporary std::string,
  // which lives until fail has returned.
  if (!client || !*client)
    return fail(client ? "updates are disabled in this build" : client.error().message);

  // Shared by the window's cancel callback and keep_going, so the flag lives as long as either
  // does; atomic because they may run on different threads.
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
            // A missing or zero total cannot give a fraction, so the bar pulses. Otherwise 3000 of
            // 4000 bytes gives 0.75, and more bytes than announced are held at 1.0.
            if (total && *total > 0)
              window->set_fraction(std::min(1.0, static_cast<double>(received) / *total));
            else
              window->pulse();
          },
      .on_finished = [] { log::line(download_finished_line); },
      .keep_going = [cancelled] { return !cancelled->load(); }};
  auto package = (*client)->download(record, progress);
  window->close();
  // Tested before the package, so that stopping on request is not shown as a failure, and a cancel
  // that arrives after the last chunk still prevents the install.
  if (cancelled->load()) {
    log::line(download_cancelled_line);
    return;
  }
  if (!package)
    return fail(package.error().message);

  // Found before the files are replaced; the same layout then names the executable to restart.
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
