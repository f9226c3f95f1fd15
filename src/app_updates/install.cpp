/*
 * Replaces an installed program folder with the contents of an update package. `install_package`
 * first calls `replace_bundle` as the current user; if that fails for lack of permission, it
 * writes the package to a temporary file and starts the installed program through pkexec, where
 * `apply_update_as_admin` checks the signature itself and calls `replace_bundle` again. The new
 * version is unpacked beside the old one and exchanged with it in one step, so a failure before
 * that leaves the old one in place. The path helpers decide beforehand whether an executable
 * belongs to a replaceable folder.
 */
#include "app_updates/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app_updates/extract.hpp"
#include "app_updates/minisign.hpp"
#include "foundation/log.hpp"

// POSIX leaves this declaration to the program; it passes our environment on to the child.
extern char** environ;

namespace zorvi::app_updates {
namespace fs = std::filesystem;

namespace {

bool is_permission_error(int error) {
  return error == EACCES || error == EPERM;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes the package to a new owner-only file in the temporary folder.
std::expected<fs::path, Error> write_temporary_package(std::string_view package) {
  std::string path = (fs::temp_directory_path() / "zorvi-update-XXXXXX.tar.gz").string();
  // The 7 is the length of ".tar.gz", which has to follow the six X's. The call fills in the X's
  // within `path`, so from here on it holds the real name.
  int fd = mkstemps(path.data(), 7);
  if (fd < 0)
    return std::unexpected(Error{"Cannot create " + path + ": " + errno_text(errno)});
  std::size_t written = 0;
  while (written < package.size()) {
    // A write may take only part of the data: if 6 of 10 bytes go out, the next round starts at
    // byte 6 with 4 left. An interrupted call is repeated, and a result of zero counts as failure
    // so that the loop cannot spin.
    ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Saved first, because close and unlink may change errno.
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(Error{"Cannot write " + path + ": " + errno_text(error)});
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The file now belongs to the caller, who has to remove it.
  return fs::path(path);
}

// Runs the program with the arguments and waits; the exit status, or -1 when it did not run
// or did not exit normally.
int run_and_wait(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in `argv`, which outlive the spawn call. The list must end
  // with a null pointer, and its first element names the program, looked up in PATH if it has no
  // slash.
  std::vector<char*> raw;
  for (const auto& argument : argv)
    raw.push_back(const_cast<char*>(argument.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  // A real exit status lies between 0 and 255, so -1 cannot be mistaken for one; a child killed by
  // a signal ends up here as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// The folders a package manager installs into; no bundle is ever one of them.
bool is_system_prefix(const fs::path& folder) {
  return folder == "/" || folder == "/usr" || folder == "/usr/local";
}

}  // namespace

// Works on the path alone, without touching the disk: /opt/app/bin/tool gives the bundle /opt/app
// and the executable bin/tool. /usr/bin/tool and /bin/tool fail because their bundle would be a
// system folder.
std::expected<BundleLayout, Error> bundle_of_executable(const fs::path& executable) {
  const Error error{std::string(extract_path_error)};
  if (!executable.is_absolute() || !executable.has_filename())
    return std::unexpected(error);
  fs::path bin = executable.parent_path();
  if (bin.filename() != "bin")
    return std::unexpected(error);
  fs::path bundle = bin.parent_path();
  if (is_system_prefix(bundle) || bundle.empty())
    return std::unexpected(error);
  return BundleLayout{bundle, fs::path("bin") / executable.filename()};
}

namespace {

// `bundle_of_executable` gives the same error for a system folder as for a wrong layout; this test
// tells them apart.
bool under_system_prefix(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path prefix = bin.parent_path();
  return executable.is_absolute() && bin.filename() == "bin" && is_system_prefix(prefix);
}

// True when a dpkg file list names the executable, directly or through a symbolic link in a
// listed folder (merged /usr lists /bin/<name> for /usr/bin/<name>). Read as files, no dpkg.
bool listed_by_dpkg(const fs::path& executable, const fs::path& dpkg_info) {
  // The leading slash makes the suffix match a whole file name, so "tool" does not match
  // /usr/bin/my-tool. It also spares most lines the disk access of the equivalence test.
  const std::string name = "/" + executable.filename().string();
  std::error_code error;
  // With the error-code overloads a missing folder ends the loop at once, so a system without dpkg
  // counts as not listing the file.
  for (fs::directory_iterator entry(dpkg_info, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() != ".list")
      continue;
    std::ifstream in(entry->path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.ends_with(name))
        continue;
      std::error_code ignored;
      if (line == executable.string() || fs::equivalent(line, executable, ignored))
        return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> not_replaceable_reason(const fs::path& executable,
                                                  const fs::path& dpkg_info) {
  // Asked before the bundle test, which would also refuse these paths but with the wrong reason.
  // The dpkg lists come last since they mean reading many files; they catch packages installed
  // elsewhere, such as below /opt.
  if (under_system_prefix(executable))
    return std::string(package_manager_reason);
  if (!bundle_of_executable(executable))
    return std::string(extract_path_error);
  if (listed_by_dpkg(executable, dpkg_info))
    return std::string(package_manager_reason);
  return std::nullopt;
}

std::string_view installation_kind(const fs::path& executable, const fs::path& dpkg_info) {
  auto reason = not_replaceable_reason(executable, dpkg_info);
  if (!reason)
    return "bundle";
  // The kind is told from the reason's text, so the two reason constants must stay different.
  return *reason == package_manager_reason ? "package" : "unbundled";
}

std::expected<fs::path, Error> current_executable() {
  std::error_code error;
  // The kernel's link names the running binary itself, however it was started and whatever the
  // working directory is.
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(Error{std::string(extract_path_error)});
  return path;
}

std::expected<void, ReplaceFailure> replace_bundle(std::string_view package,
                                                   const BundleLayout& layout) {
  std::error_code error;
  // Without symbolic links in the path, so that extraction may refuse every link it meets.
  fs::path bundle = fs::canonical(layout.bundle, error);
  if (error)
    return std::unexpected(
        ReplaceFailure{"Cannot read " + layout.bundle.string() + ": " + error.message()});
  fs::path parent = bundle.parent_path();

  // Staging sits in the bundle's parent folder, for example /opt/.app.update-XXXXXX for /opt/app,
  // because a rename cannot cross file systems. It also means that the user needs write permission
  // in that parent.
  std::string staging_text =
      (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (!mkdtemp(staging_text.data())) {
    int code = errno;
    return std::unexpected(
        ReplaceFailure{"Cannot create a folder beside " + bundle.string() + ": " + errno_text(code),
                       is_permission_error(code)});
  }
  const fs::path staging(staging_text);
  // Only for failures before the exchange: afterwards the staging name refers to the old version.
  auto discard = [&](ReplaceFailure failure) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(std::move(failure));
  };

  if (auto extracted = extract_package(package, staging); !extracted)
    return discard(ReplaceFailure{extracted.error().message});
  // symlink_status does not follow links, so a package whose executable is a symbolic link is
  // refused as well.
  if (!fs::is_regular_file(fs::symlink_status(staging / layout.executable, error)))
    return discard(
        ReplaceFailure{"The update package does not hold " + layout.executable.string()});
  // mkdtemp made the folder owner-only; the new bundle gets the old one's permissions.
  fs::permissions(staging, fs::status(bundle, error).permissions(), error);
  if (error)
    return discard(ReplaceFailure{"Cannot set the permissions of " + staging.string() + ": " +
                                  error.message()});

  // Swaps the two folders atomically, so the bundle's path exists at every moment and holds either
  // the complete old or the complete new version.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    int code = errno;
    return discard(ReplaceFailure{
        "Cannot exchange " + bundle.string() + " with the new version: " + errno_text(code),
        is_permission_error(code)});
  }
  // The staging folder now holds the old version.
  fs::remove_all(staging, error);
  // Only logged, since the new version is already in place and the update has succeeded.
  if (error)
    log::line("Desktop auto-update: the previous version could not be removed from ",
              log::escaped(staging.string()), ": ", error.message());
  return {};
}

std::expected<void, Error> install_package(std::string_view package, std::string_view signature,
                                           const BundleLayout& layout) {
  auto replaced = replace_bundle(package, layout);
  if (replaced)
    return {};
  // Only a refused permission leads to the administrator prompt; a broken package, say, would fail
  // there just the same.
  if (!replaced.error().permission_denied)
    return std::unexpected(Error{replaced.error().message});

  auto file = write_temporary_package(package);
  if (!file)
    return std::unexpected(file.error());
  // The two arguments after the switch are the ones `apply_update_as_admin` expects, in that
  // order, so both places must change together. No shell is involved, so paths and signature need
  // no quoting.
  int status =
      run_and_wait({"pkexec", layout.executable_path().string(), std::string(apply_update_argument),
                    file->string(), std::string(signature)});
  std::error_code ignored;
  // Removed whatever the outcome, but only after the child has ended, because it reads the file.
  fs::remove(*file, ignored);
  if (status != 0)
    return std::unexpected(Error{std::string(admin_move_error)});
  return {};
}

int apply_update_as_admin(const std::vector<std::string>& arguments, std::string_view public_key,
                          const fs::path& own_executable) {
  auto fail = [](std::string_view message) {
    // A string_view need not end in a null character, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return EXIT_FAILURE;
  };
  if (arguments.size() != 2)
    return fail("usage: --apply-update <package> <signature>");
  std::ifstream in(arguments[0], std::ios::binary);
  if (!in)
    return fail("Cannot read " + arguments[0]);
  // The file is read once, and the bytes that are verified are the ones installed. Opening it
  // again after the check would let a changed file through.
  std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return fail("Cannot read " + arguments[0]);
  // The file came from an unprivileged process: it is installed only if it is what the key
  // signed.
  if (auto verified = verify_minisign(public_key, arguments[1], package); !verified)
    return fail(verified.error().message);
  // The target folder comes from the running executable and not from the arguments, so the caller
  // cannot choose what gets replaced.
  auto layout = bundle_of_executable(own_executable);
  if (!layout)
    return fail(layout.error().message);
  if (auto replaced = replace_bundle(package, *layout); !replaced)
    return fail(replaced.error().message);
  return EXIT_SUCCESS;
}

}  // namespace zorvi::app_updates
