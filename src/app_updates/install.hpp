#pragma once

// Replacing the installed bundle with a verified update package. The bundle is the relocatable
// tree the running executable sits in, at <bundle>/bin/<name>. The new tree is unpacked into a
// fresh directory beside it and the two directories are exchanged in one step, so that a crash
// at any moment leaves either the old or the new version whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/error.hpp"

namespace zorvi::app_updates {

struct BundleLayout {
  std::filesystem::path bundle;      // absolute
  std::filesystem::path executable;  // relative to the bundle: bin/<name>
  std::filesystem::path executable_path() const { return bundle / executable; }
};

inline constexpr std::string_view extract_path_error =
    "Failed to determine updater package extract path.";
inline constexpr std::string_view admin_move_error = "Failed to move the new app into place";

// The argument that makes the shell's executable install a downloaded package with
// administrator rights (run through pkexec): <executable> --apply-update <package> <signature>.
inline constexpr std::string_view apply_update_argument = "--apply-update";

// The bundle of an executable at <bundle>/bin/<name>. System prefixes ("/", "/usr",
// "/usr/local") are never a bundle: an installation there belongs to the package manager.
std::expected<BundleLayout, Error> bundle_of_executable(const std::filesystem::path& executable);

// Where dpkg keeps each installed package's file list (<package>.list, one path a line).
inline constexpr std::string_view dpkg_info_dir = "/var/lib/dpkg/info";
inline constexpr std::string_view package_manager_reason =
    "updates come from the system's package manager";

// Why the updater will not replace the installation of `executable`, or nothing when it will.
// The package manager's installations (a system prefix, or an executable that a dpkg file list
// in `dpkg_info` names) give package_manager_reason; a layout without a bundle gives
// extract_path_error. Decided before any download, so that such an installation is never
// offered an update it cannot take.
std::optional<std::string> not_replaceable_reason(
    const std::filesystem::path& executable,
    const std::filesystem::path& dpkg_info = std::filesystem::path(dpkg_info_dir));

// How the installation of `executable` came to be, as the page API reports it: "package" (the
// package manager's, which the updater leaves alone), "bundle" (a relocatable tree the updater
// replaces) or "unbundled" (anything else, a build tree among them).
std::string_view installation_kind(
    const std::filesystem::path& executable,
    const std::filesystem::path& dpkg_info = std::filesystem::path(dpkg_info_dir));

// The running executable as the kernel knows it, read before anything is replaced.
std::expected<std::filesystem::path, Error> current_executable();

struct ReplaceFailure {
  std::string message;
  bool permission_denied = false;  // the bundle's folder does not let this user replace it
};

// Unpacks `package` (already verified) beside the bundle and exchanges the two trees, then
// removes the old one. On failure the bundle is untouched and nothing is left beside it.
std::expected<void, ReplaceFailure> replace_bundle(std::string_view package,
                                                   const BundleLayout& layout);

// The whole installation of a verified package: replace_bundle, and when this user may not
// replace the bundle, the same work with administrator rights through
// `pkexec <executable> --apply-update <package file> <signature>`, which polkit asks the user to
// authorise. `pkexec` is looked up in PATH.
std::expected<void, Error> install_package(std::string_view package, std::string_view signature,
                                           const BundleLayout& layout);

// The administrator side: reads the package file, verifies it against the compiled-in key and
// replaces the bundle of `own_executable`. Returns the process exit code; messages go to the
// standard error stream.
int apply_update_as_admin(const std::vector<std::string>& arguments, std::string_view public_key,
                          const std::filesystem::path& own_executable);

}  // namespace zorvi::app_updates
