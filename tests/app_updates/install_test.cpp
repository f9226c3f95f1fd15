/*
 * Checks how an update package replaces an installed bundle on disk, from working out the bundle's
 * folder to the final swap. Most tests build a throwaway installation, pass a crafted tar.gz to
 * the code and compare the resulting folder tree with what was there before. The common rule is
 * all or nothing: an install either replaces the whole bundle or leaves the old one intact with no
 * leftovers beside it. The last two tests fork a child, because they have to change user,
 * environment or mounts without affecting the test process, and the child reports back through a
 * file.
 */
#include "app_updates/install.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "update_fixtures.hpp"

namespace zorvi::app_updates {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::directory;
using testing::file;
using testing::hardlink_entry;
using testing::link_entry;
using testing::make_tar_gz;
using testing::ScratchDir;
using testing::tree_of;
using testing::write_bytes;

// An installed bundle at <scratch>/apps/zorvi, with bin/zorvi and a data file.
class InstalledBundle {
 public:
  // m_apps is computed from m_scratch, so the scratch folder has to be declared first.
  InstalledBundle() : m_apps(m_scratch.path() / "apps") {
    write_bytes(bundle() / "bin" / "zorvi", "old executable");
    fs::permissions(bundle() / "bin" / "zorvi", fs::perms(0755));
    write_bytes(bundle() / "share" / "zorvi" / "data.txt", "old data");
    // Taken last, once the files are written, since expect_untouched compares against exactly this
    // state.
    m_before = tree_of(bundle());
  }

  const fs::path& scratch() const { return m_scratch.path(); }
  const fs::path& apps() const { return m_apps; }
  fs::path bundle() const { return m_apps / "zorvi"; }
  // The executable is given relative to the bundle, so the same name can be looked up in the
  // unpacked package before it takes the bundle's place.
  BundleLayout layout() const { return {bundle(), "bin/zorvi"}; }

  // The old version is whole and nothing was left beside it.
  void expect_untouched() const {
    // Compares names and contents across the whole tree, so a file that was added, removed or
    // rewritten fails.
    EXPECT_EQ(tree_of(bundle()), m_before);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(m_apps))
      beside.push_back(entry.path().filename().string());
    // Also catches a staging folder or a set-aside old version left next to the bundle. With one
    // name expected, the order of the listing doesn't matter.
    EXPECT_EQ(beside, std::vector<std::string>{"zorvi"});
  }

 private:
  ScratchDir m_scratch;
  fs::path m_apps;
  std::map<std::string, std::string> m_before;
};

// Puts a complete, valid release in front of the extra entries. A refused package is then refused
// for its extra entry and not for lacking an executable, and the refusal comes after good entries
// have already been read. The order of `extra` is kept, which matters where a link must precede
// the file written through it.
std::vector<ArchiveEntry> with_release(std::vector<ArchiveEntry> extra) {
  std::vector<ArchiveEntry> entries = {directory("zorvi-1.0.0/"), directory("zorvi-1.0.0/bin/"),
                                       file("zorvi-1.0.0/bin/zorvi", "new executable", 0755)};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST(Install, BundleOfExecutable) {
  struct Case {
    const char* executable;
    const char* bundle;  // null: the extract-path error
  };
  // The executable must sit in a folder named bin, and the bundle is that folder's parent:
  // /opt/zorvi/bin/zorvi gives /opt/zorvi. The file name itself is free, as zorvi-dev shows. /usr,
  // /usr/local and / are refused as bundles, since replacing them would replace system folders; so
  // are a path without bin and a relative one.
  const Case cases[] = {
      {"/opt/zorvi/bin/zorvi", "/opt/zorvi"},
      {"/home/ada/Apps/Zorvi 1/bin/zorvi-dev", "/home/ada/Apps/Zorvi 1"},
      {"/usr/bin/zorvi", nullptr},
      {"/usr/local/bin/zorvi", nullptr},
      {"/bin/zorvi", nullptr},
      {"/opt/zorvi/zorvi", nullptr},
      {"bin/zorvi", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto layout = bundle_of_executable(c.executable);
    if (!c.bundle) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error().message, "Failed to determine updater package extract path.");
      continue;
    }
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_EQ(layout->bundle, c.bundle);
    // Joining the two parts again must give back the path that went in.
    EXPECT_EQ(layout->executable_path(), c.executable);
  }
}

// dpkg's file lists are read from a scratch folder laid out as /var/lib/dpkg/info is.
TEST(Install, PackageManagerInstallationsAreNotReplaceable) {
  InstalledBundle installed;
  const fs::path info = installed.scratch() / "dpkg-info";
  const fs::path own = installed.bundle() / "bin" / "zorvi";
  // A second route to the same folder. A list that names the executable through it differs as text
  // from the path under test, so the case below passes only if links are resolved before
  // comparing.
  fs::create_directory_symlink(installed.apps(), installed.scratch() / "linked-apps");
  const std::string package_manager(package_manager_reason);
  const std::string unknown(extract_path_error);
  struct Case {
    std::string name;
    fs::path executable;
    std::map<std::string, std::string> lists;  // file name in the info folder: its lines
    // No value means the bundle may be replaced.
    std::optional<std::string> reason;
  };
  // Two reasons are kept apart: a location that dpkg lists or that lies in a system prefix belongs
  // to the package manager, while a path from which no bundle can be derived, including an empty
  // one, is reported as unknown. The .md5sums row holds the right path in the wrong kind of file
  // and must not count.
  const std::vector<Case> cases = {
      {"unpacked tarball, unrelated packages installed",
       own,
       {{"coreutils.list", "/.\n/usr\n/usr/bin\n/usr/bin/ls\n"},
        {"other.list", (installed.scratch() / "elsewhere/bin/zorvi").string() + "\n"}},
       std::nullopt},
      {"unpacked tarball, no dpkg at all", own, {}, std::nullopt},
      {"a package lists the executable",
       own,
       {{"zorvi.list", "/.\n/opt\n" + installed.bundle().string() + "\n" + own.string() + "\n"}},
       package_manager},
      {"a package lists it through a linked folder",
       own,
       {{"zorvi.list", (installed.scratch() / "linked-apps/zorvi/bin/zorvi").string() + "\n"}},
       package_manager},
      {"only .list files count", own, {{"zorvi.md5sums", own.string() + "\n"}}, std::nullopt},
      {"under /usr", "/usr/bin/zorvi", {}, package_manager},
      {"under /usr/local", "/usr/local/bin/zorvi", {}, package_manager},
      {"under /", "/bin/zorvi", {}, package_manager},
      {"no bin folder", installed.bundle() / "zorvi", {}, unknown},
      {"unknown executable", "", {}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, so a list from an earlier row cannot decide a later
    // one. With no lists the folder exists but is empty.
    fs::remove_all(info);
    fs::create_directory(info);
    for (const auto& [name, lines] : c.lists)
      write_bytes(info / name, lines);
    EXPECT_EQ(not_replaceable_reason(c.executable, info), c.reason);
  }
}

TEST(Install, ReplacesTheBundleInOneExchange) {
  InstalledBundle installed;
  // An unusual mode, so the check after the swap can tell that the new bundle took over the old
  // folder's permissions instead of default ones.
  fs::permissions(installed.bundle(), fs::perms(0750));
  // A symbolic link's target is relative to the link's own folder, while a hard link's target is a
  // path within the archive and so carries the top-level folder too. The last path has a "." and a
  // doubled slash and no directory entry for share; it must still end up as share/notes.txt.
  const std::string package = make_tar_gz(with_release({
      directory("zorvi-1.0.0/lib/"),
      file("zorvi-1.0.0/lib/libzorvi.so.1", "library"),
      link_entry("zorvi-1.0.0/lib/libzorvi.so", "libzorvi.so.1"),
      hardlink_entry("zorvi-1.0.0/bin/zorvi-again", "zorvi-1.0.0/bin/zorvi"),
      file("zorvi-1.0.0/./share//notes.txt", "notes"),
  }));
  auto replaced = replace_bundle(package, installed.layout());
  ASSERT_TRUE(replaced) << replaced.error().message;

  // The archive's top-level folder is gone from the paths. The old share/zorvi/data.txt is missing
  // as well, because the bundle is exchanged as a whole and not merged with the new files.
  EXPECT_EQ(tree_of(installed.bundle()), (std::map<std::string, std::string>{
                                             {"bin", "<dir>"},
                                             {"bin/zorvi", "new executable"},
                                             {"bin/zorvi-again", "new executable"},
                                             {"lib", "<dir>"},
                                             {"lib/libzorvi.so", "-> libzorvi.so.1"},
                                             {"lib/libzorvi.so.1", "library"},
                                             {"share", "<dir>"},
                                             {"share/notes.txt", "notes"},
                                         }));
  EXPECT_EQ(fs::status(installed.bundle()).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(installed.bundle() / "bin/zorvi").permissions(), fs::perms(0755));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(installed.apps()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"zorvi"});
}

TEST(Install, RefusedPackagesLeaveTheOldVersionWhole) {
  // The process id makes the name unique to this run, so a file found outside the bundle later can
  // only have come from this test.
  const std::string outside = "zorvi-update-test-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string package;
    std::string error;  // the start of the message
  };
  // The link rows show where the line is drawn. From bin, ../../.. climbs past the package folder
  // and then past the folder that holds it, so the link itself is refused. The link `here` to bin
  // stays inside and is accepted, but the file written through it is not: entries are never
  // unpacked through a link.
  const Case cases[] = {
      {"parent component", make_tar_gz(with_release({file("../" + outside, "x")})),
       "The update package holds a path that leaves its folder: ../"},
      {"parent component below the top",
       make_tar_gz(with_release({file("zorvi-1.0.0/../../" + outside, "x")})),
       "The update package holds a path that leaves its folder: "},
      {"absolute path", make_tar_gz(with_release({file("/etc/" + outside, "x")})),
       "The update package holds an absolute path: /etc/"},
      {"link to / and a file through it",
       make_tar_gz(with_release({link_entry("zorvi-1.0.0/escape", "/"),
                                 file("zorvi-1.0.0/escape/tmp/" + outside, "x")})),
       "The update package holds a link that leads outside it: zorvi-1.0.0/escape -> /"},
      {"relative link out of the bundle",
       make_tar_gz(with_release({link_entry("zorvi-1.0.0/bin/up", "../../.."),
                                 file("zorvi-1.0.0/bin/up/" + outside, "x")})),
       "The update package holds a link that leads outside it: zorvi-1.0.0/bin/up -> ../../.."},
      {"file through a link that stays inside",
       make_tar_gz(with_release(
           {link_entry("zorvi-1.0.0/here", "bin"), file("zorvi-1.0.0/here/extra", "x")})),
       "Cannot write zorvi-1.0.0/here/extra"},
      {"hard link to a system file",
       make_tar_gz(with_release({hardlink_entry("zorvi-1.0.0/p", "/etc/passwd")})),
       "The update package holds an absolute path: /etc/passwd"},
      {"hard link to the top-level directory",
       make_tar_gz(with_release({hardlink_entry("zorvi-1.0.0/p", "zorvi-1.0.0")})),
       "The update package holds a link that leads outside it: "},
      {"character device",
       make_tar_gz(with_release({{ArchiveEntry::Kind::CharDevice, "zorvi-1.0.0/null", "", 0666}})),
       "The update package holds a device, FIFO or socket: zorvi-1.0.0/null"},
      {"FIFO",
       make_tar_gz(with_release({{ArchiveEntry::Kind::Fifo, "zorvi-1.0.0/pipe", "", 0644}})),
       "The update package holds a device, FIFO or socket: zorvi-1.0.0/pipe"},
      {"no executable in the package", make_tar_gz({file("zorvi-1.0.0/README", "hello")}),
       "The update package does not hold bin/zorvi"},
      {"everything at the top level", make_tar_gz({file("zorvi", "new executable")}),
       "The update package does not hold bin/zorvi"},
      {"not a gzip tar archive", "plain bytes, not an archive",
       "The update package cannot be read: "},
      {"truncated archive",
       make_tar_gz(with_release({file("zorvi-1.0.0/big", testing::noise(200000))}))
           .substr(0, 60000),
       "The update package cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBundle installed;
    auto replaced = replace_bundle(c.package, installed.layout());
    ASSERT_FALSE(replaced);
    // Only the start is compared, as the rest may hold the process id or the archive reader's own
    // wording.
    EXPECT_TRUE(replaced.error().message.starts_with(c.error)) << replaced.error().message;
    // A bad package must not be reported as lacking permission, or the user could be asked for
    // administrator rights to install something that was already refused.
    EXPECT_FALSE(replaced.error().permission_denied);
    installed.expect_untouched();
    // The places an escaping entry could have reached: next to the bundle, one level higher, and
    // the absolute folders named in the table.
    for (const fs::path& place : {installed.scratch() / outside, fs::path("/etc") / outside,
                                  fs::path("/tmp") / outside, installed.apps() / outside})
      EXPECT_FALSE(fs::exists(place)) << place;
  }
}

TEST(Install, AdministratorSideVerifiesWhatItInstalls) {
  ScratchDir keys;
  testing::MinisignKey key(keys.path() / "key");
  const std::string package = make_tar_gz(with_release({}));
  const std::string signature = key.sign(package);
  std::string tampered = package;
  // One bit changed in the middle, while the signature still belongs to the original bytes.
  tampered[tampered.size() / 2] ^= 0x20;

  struct Case {
    const char* name;
    std::string file_content;
    std::vector<std::string> extra_arguments;
    // 0 means installed; 1 covers both a signature that does not match and arguments that are
    // incomplete.
    int exit_code;
  };
  const Case cases[] = {
      {"signed package", package, {}, 0},
      {"package changed after signing", tampered, {}, 1},
      {"missing signature argument", package, {"-"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBundle installed;
    const fs::path file_path = installed.scratch() / "package.tar.gz";
    write_bytes(file_path, c.file_content);
    std::vector<std::string> arguments = {file_path.string(), signature};
    // A non-empty extra_arguments marks the case without a signature: the list is cut down to the
    // package path, and the "-" itself is not passed on.
    if (!c.extra_arguments.empty())
      arguments = {file_path.string()};
    // This side checks the signature itself against the given key instead of relying on the
    // caller, since the package file comes from a process with fewer rights.
    int code =
        apply_update_as_admin(arguments, key.public_key(), installed.bundle() / "bin" / "zorvi");
    EXPECT_EQ(code, c.exit_code);
    if (c.exit_code == 0)
      EXPECT_EQ(testing::read_bytes(installed.bundle() / "bin" / "zorvi"), "new executable");
    else
      installed.expect_untouched();
  }
}

// The bundle's folder belongs to another user: the install asks pkexec, which refuses here
// (a stand-in that records its arguments and exits as pkexec does when the user dismisses the
// prompt). Runs in a child process as an unprivileged user.
TEST(Install, PermissionDeniedGoesThroughPkexec) {
  InstalledBundle installed;
  const fs::path tools = installed.scratch() / "tools";
  const fs::path shared = installed.scratch() / "shared";
  fs::create_directories(tools);
  fs::create_directories(shared);
  // Writes each argument on a line of its own, so the parent can check their order, and then exits
  // with 126.
  write_bytes(tools / "pkexec",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PKEXEC_RECORD\"\nexit 126\n");
  fs::permissions(tools / "pkexec", fs::perms(0755));
  fs::permissions(installed.scratch(), fs::perms(0755));
  fs::permissions(tools, fs::perms(0755));
  // Writable for everyone with the sticky bit, because the child may run as another user and puts
  // its message, the argument record and its temporary package here.
  fs::permissions(shared, fs::perms(01777));
  // Permission bits don't hold root back, so a root run has the child switch to another user, for
  // whom the root-owned apps folder is not writable. A normal user owns that folder and has to
  // take away its own write permission instead.
  const bool root = ::geteuid() == 0;
  if (!root)
    fs::permissions(installed.apps(), fs::perms(0555));

  const std::string package = make_tar_gz(with_release({}));
  const fs::path record = shared / "pkexec-arguments";
  const fs::path message = shared / "message";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: groups first, then the group id, the user id last. Once the user id is
    // given up, the process may no longer change the other two.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", shared.c_str(), 1);
    ::setenv("PKEXEC_RECORD", record.c_str(), 1);
    // "SIGNATURE" is just a marker; the expectations below look for it as the last argument,
    // handed to pkexec as it was given.
    auto installed_result = install_package(package, "SIGNATURE", installed.layout());
    // Memory is not shared after the fork, so the outcome travels through a file. The child then
    // leaves with _exit, which skips destructors and the rest of the test run that belong to the
    // parent.
    write_bytes(message, installed_result ? "installed" : installed_result.error().message);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Any other code means the child never got as far as the install, for example 3 when it could
  // not change user. The files read below would then be missing.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  if (!root)
    fs::permissions(installed.apps(), fs::perms(0755));

  EXPECT_EQ(testing::read_bytes(message), "Failed to move the new app into place");
  std::string arguments = testing::read_bytes(record);
  // pkexec is given the installed executable itself with --apply-update, followed by the package
  // path and the signature. The path in between varies, so only the head and the tail are
  // compared.
  const std::string head = (installed.bundle() / "bin" / "zorvi").string() + "\n--apply-update\n";
  EXPECT_TRUE(arguments.starts_with(head)) << arguments;
  EXPECT_TRUE(arguments.ends_with("\nSIGNATURE\n")) << arguments;
  installed.expect_untouched();
  // The package handed to pkexec was removed afterwards.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(shared))
    left.push_back(entry.path().filename().string());
  // Directory order is not defined. TMPDIR pointed at this folder, so a package left behind would
  // show up as a third name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"message", "pkexec-arguments"}));
}

// The package for pkexec cannot be written to a full temporary folder (a 64 KiB tmpfs in the
// child's own mount namespace, with 8 KiB left): the error says so and no partial file stays.
TEST(Install, AFullTemporaryFolderFailsClearlyAndLeavesNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small disk needs root";
  InstalledBundle installed;
  const fs::path temporary = installed.scratch() / "tmp";
  const fs::path shared = installed.scratch() / "shared";
  fs::create_directories(temporary);
  fs::create_directories(shared);
  fs::permissions(installed.scratch(), fs::perms(0755));
  fs::permissions(shared, fs::perms(01777));
  // Bytes that do not compress: the package stays larger than the room left.
  std::mt19937 random(29);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  const std::string package = make_tar_gz(with_release({file("zorvi-1.0.0/noise.bin", noise)}));
  const fs::path message = shared / "message";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child gets its own mount namespace, then marks the mounts private, and only then mounts
    // the small disk. Without the second step the new mount could spread to the parent's
    // namespace. Exit code 4 tells a failed setup from a failed install.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", temporary.c_str(), "tmpfs", 0, "size=64k,mode=1777") != 0)
      ::_exit(4);
    // Measured instead of assumed, since the file system may use some of the space itself. With
    // 65536 bytes available the filler takes 57344 and leaves 8192.
    const auto room = fs::space(temporary).available;
    write_bytes(temporary / "filler", std::string(room - 8 * 1024, 'x'));
    // Rights are dropped only after mounting and filling the disk. As an ordinary user the child
    // cannot write to the apps folder, so the install turns to the pkexec route and has to store
    // the package in TMPDIR first.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    auto result = install_package(package, "SIGNATURE", installed.layout());
    // Listed by the child, because the small disk exists only in its namespace; the parent would
    // see an empty folder.
    std::string left;
    for (const auto& entry : fs::directory_iterator(temporary))
      left += entry.path().filename().string() + " ";
    // Goes to the shared folder, not to the full disk. The file holds the error, a line break and
    // the names left over, each followed by a space.
    write_bytes(message,
                (result ? std::string("installed") : result.error().message) + "\n" + left);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string text = testing::read_bytes(message);
  // The message names the file that could not be written. The end of its name varies, so the
  // comparison stops after the fixed part.
  EXPECT_TRUE(text.starts_with("Cannot write " + temporary.string() + "/zorvi-update-")) << text;
  EXPECT_NE(text.find(": No space left on device\n"), std::string::npos) << text;
  // Only the filler remains, so the partly written package was deleted after the failure.
  EXPECT_TRUE(text.ends_with("\nfiller ")) << text;
  installed.expect_untouched();
}

}  // namespace
}  // namespace zorvi::app_updates
