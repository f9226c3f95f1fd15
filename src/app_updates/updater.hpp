#pragma once

// The check-and-install flow: once per launch the shell asks its update service for a newer
// release, offers it, and on consent downloads it with a progress window, verifies it,
// installs it and restarts into it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/check.hpp"
#include "app_updates/error.hpp"
#include "app_updates/install.hpp"
#include "app_updates/update_config.hpp"
#include "casement/core/app_handle.hpp"

namespace zorvi::app_updates {

inline constexpr std::string_view offer_title = "Zorvi update available";
inline constexpr std::string_view installed_title = "Update installed";
inline constexpr std::string_view failure_title = "Update failed";
inline constexpr std::string_view check_failed_prefix = "Desktop auto-update check failed: ";
inline constexpr std::string_view no_update_line = "Desktop auto-update: no new version available.";
inline constexpr std::string_view skipped_prefix = "Desktop auto-update skipped: ";
inline constexpr std::string_view download_finished_line =
    "Desktop auto-update: download finished.";
inline constexpr std::string_view download_cancelled_line =
    "Desktop auto-update: download cancelled.";
// What the page API answers where the updater leaves the installation alone.
inline constexpr std::string_view package_manager_page_error =
    "updates come from the package manager";
inline constexpr std::string_view not_configured_page_error =
    "no update service is configured for this build";
inline constexpr std::string_view nothing_found_page_error =
    "there is no update to download: check for one first";
inline constexpr std::string_view nothing_downloaded_page_error =
    "there is no downloaded update to install: download it first";
inline constexpr std::string_view download_running_page_error = "the update is already downloading";

// What the configuration assembly hands the updater at start-up.
struct UpdaterSettings {
  std::string public_key;  // the compiled-in texts, as UpdateConfig::from_build_env reads them
  std::string endpoints;
  std::string base_url;
  std::string current_version;
  std::string extra_ca_file;  // development builds: the test CA; empty otherwise
  // The running executable, read at start-up before anything can replace it.
  std::filesystem::path executable;
  // dpkg's file lists, which tell whether a package owns the executable.
  std::filesystem::path dpkg_info = std::filesystem::path(dpkg_info_dir);
};

// The runtime's updater slot, filled by the update module.
class ShellUpdater final : public casement::Updater {
 public:
  explicit ShellUpdater(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return m_settings; }

  // The configured update client, made on first use. Nothing when updates are disabled (the
  // reason has been logged).
  std::expected<std::optional<UpdateClient>, Error> update_client();

  // True the first time only: one check per launch.
  bool begin_check();

  // The page API's operations. The release a check finds is kept for the download, and the
  // verified package for the install; a page asks again after a failure.
  std::expected<std::optional<casement::UpdateOffer>, casement::Error> check_for_page() override;
  std::expected<void, casement::Error> download_for_page() override;
  casement::UpdateDownloadState download_state() const override;
  std::expected<std::filesystem::path, casement::Error> install_for_page() override;

 private:
  // The configured client for a page request, or why the page cannot update this installation.
  std::expected<UpdateClient, casement::Error> page_client();

  UpdaterSettings m_settings;
  mutable std::mutex m_mutex;
  bool m_checked = false;
  std::shared_ptr<http::Client> m_http;
  std::optional<UpdateRecord> m_found;
  std::optional<std::string> m_package;  // verified, of m_found
  casement::UpdateDownloadState m_download;
};

// Texts of the dialogs and the progress lines.
std::string offer_message(const UpdateRecord& record);
std::string installed_message(const UpdateRecord& record);
std::string failure_message(std::string_view error);
// "... (total size: N bytes)." with a known total, "... (total size: unknown)." without.
std::string progress_line(std::uint64_t chunk, std::optional<std::uint64_t> total);

// Starts the check on the task pool and returns at once; logs the check's error.
void spawn_update_check(casement::AppHandle& app);

// Checks and, when there is a newer release, offers it without waiting for the answer.
std::expected<void, Error> check_for_updates(casement::AppHandle& app);

// Downloads, verifies and installs the release; reports a failure in the failure dialog, and
// restarts into the new version once the user dismisses the installed dialog. Blocks the
// calling worker.
void install_update(casement::AppHandle& app, const UpdateRecord& record);

// Shows the failure dialog with `message` and waits until it is dismissed.
void show_error_dialog(casement::AppHandle& app, const std::string& message);

}  // namespace zorvi::app_updates
