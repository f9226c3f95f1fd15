// The portable parts of a desktop client window: its error pages and retry schedule, the
// remembered window state, and where downloads are saved.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "casement/core/client_pages.hpp"
#include "casement/core/download_target.hpp"
#include "casement/core/window_state.hpp"
#include "small_disk.hpp"

namespace casement {
namespace {

// Checks the functions behind the client window by their results: pages are flattened to text,
// window state goes through real files, and downloads are reserved in real folders. Each test that
// touches the disk owns a TempDir, a uniquely named directory removed with its contents when the
// test leaves scope, even if a fatal assertion returns early. The table-driven tests mostly set
// SCOPED_TRACE so that a failure names its row. The two small-disk tests instead return a text
// naming the step or row that failed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "casement-client-XXXXXX");
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a local
    // string rather than a literal. It returns a pointer into that buffer, and m_path takes its
    // own copy before the string goes away.
    m_path = mkdtemp(pattern.data());
  }
  // remove_all deletes a symbolic link itself and not what it points to, so links made by a test
  // lead to no deletion outside the directory.
  ~TempDir() { std::filesystem::remove_all(m_path); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Binary mode hands back the bytes as stored. A file that cannot be opened reads as an empty
// string, the same as an empty file, so compare against content that is not empty.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RetryDelay, DoublesFromTwoSecondsUpToAMinute) {
  std::vector<long> got;
  // Attempts 0 and 1 both wait 2 seconds, then the delay doubles: attempt 5 gives 32, and attempt
  // 6 would give 64 but is held at 60. Attempt 100 guards the arithmetic, since 2 to the power of
  // 100 fits no long and the cap has to apply before such a number is computed.
  for (int attempt : {0, 1, 2, 3, 4, 5, 6, 7, 100})
    got.push_back(retry_delay(attempt).count());
  EXPECT_EQ(got, (std::vector<long>{2, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// All that a page says, one paragraph a line, the host in brackets.
std::string said(const OwnPage& page) {
  std::string out = page.title + "\n";
  for (const auto& paragraph : page.paragraphs) {
    out += paragraph.detail ? "(detail) " : "";
    out += paragraph.before;
    // Without this check a paragraph that stresses nothing, such as the one on the crash page,
    // would show a stray "[]".
    if (!paragraph.emphasis.empty())
      out += "[" + paragraph.emphasis + "]";
    out += paragraph.after + "\n";
  }
  // The button label ends the text without a newline, so the expected strings stop right after the
  // closing angle bracket.
  return out + "<" + page.action + ">";
}

TEST(LoadFailurePage, NamesTheHostAndReasonAndOffersTryAgainOnly) {
  struct Case {
    const char* name;
    // Holds the reason, the address that failed and the HTTP status. The status is 0 where no
    // answer came; 503 in the server row reappears as "(HTTP 503)".
    LoadFailurePage failure;
    std::string expected;
  };
  // The first row's address carries a path and a query, yet only "app.example:8443" may appear:
  // host and port are kept, the rest is dropped. In the last row the address has no host, so the
  // whole sentence about connecting is left out instead of showing an empty name.
  const Case cases[] = {
      {"refused",
       {LoadFailure::Refused, "https://app.example:8443/notes?x=1", 0},
       "Zorvi cannot reach the service\n"
       "Zorvi could not connect to [app.example:8443].\n"
       "(detail) The connection was refused.\n"
       "Zorvi will try again by itself when the connection is back.\n"
       "<Try again>"},
      {"offline",
       {LoadFailure::Offline, "https://app.example:8443/", 0},
       "Zorvi cannot reach the service\n"
       "Zorvi could not connect to [app.example:8443].\n"
       "(detail) This computer is not connected to a network.\n"
       "Zorvi will try again by itself when the connection is back.\n"
       "<Try again>"},
      {"dns",
       {LoadFailure::HostNotFound, "https://app.example:8443/", 0},
       "Zorvi cannot reach the service\n"
       "Zorvi could not connect to [app.example:8443].\n"
       "(detail) The server's name could not be found.\n"
       "Zorvi will try again by itself when the connection is back.\n"
       "<Try again>"},
      {"timeout",
       {LoadFailure::TimedOut, "https://app.example:8443/", 0},
       "Zorvi cannot reach the service\n"
       "Zorvi could not connect to [app.example:8443].\n"
       "(detail) The server took too long to answer.\n"
       "Zorvi will try again by itself when the connection is back.\n"
       "<Try again>"},
      // A server that answered was reached.
      {"server",
       {LoadFailure::ServerError, "https://app.example:8443/", 503},
       "Zorvi cannot reach the service\n"
       "[app.example:8443] answered, but could not send the page.\n"
       "(detail) The server had a problem (HTTP 503).\n"
       "Zorvi will try again by itself in a moment.\n"
       "<Try again>"},
      // No way past the certificate: the one button tries the same connection again.
      {"tls",
       {LoadFailure::Tls, "https://app.example:8443/", 0},
       "Zorvi cannot reach the service\n"
       "Zorvi could not connect securely to [app.example:8443].\n"
       "(detail) The server's certificate is not valid, so the connection is not secure.\n"
       "Zorvi will not connect until the server presents a valid certificate.\n"
       "<Try again>"},
      // Without a host there is nobody to name.
      {"no host",
       {LoadFailure::Other, "javascript:alert(1)", 0},
       "Zorvi cannot reach the service\n"
       "(detail) The page could not be loaded.\n"
       "Zorvi will try again by itself when the connection is back.\n"
       "<Try again>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole page also catches a paragraph that is added, lost or moved, which a
    // search for single phrases would miss.
    EXPECT_EQ(said(load_failure_page(c.failure, ClientTexts::named("Zorvi"))), c.expected);
  }
}

TEST(CrashPage, OffersReload) {
  EXPECT_EQ(said(crash_page(ClientTexts::named("Zorvi"))),
            "Zorvi stopped unexpectedly\n"
            "The page stopped working twice in a short time.\n"
            "<Reload>");
}

TEST(ClientPages, TakeTheirWordsFromTheApplication) {
  // No text here contains "Zorvi", so finding that name in a page below would mean that wording
  // was built in instead of taken from this object. The characters "<", ">" and "&" must come out
  // unchanged: building a page does no escaping.
  ClientTexts texts{
      .app_name = "Acme",
      .unreachable = "Acme is offline <now>",
      .could_not_connect = "Acme found no way to",
      .could_not_connect_securely = "Acme found no safe way to",
      .waits_for_valid_certificate = "Acme waits for a good certificate.",
      .retries_in_a_moment = "Acme tries again soon.",
      .retries_when_back = "Acme tries again when online.",
      .crashed = "Acme fell over",
      .crash_detail = "Twice & quickly.",
  };
  struct Case {
    const char* name;
    OwnPage page;
    // Pieces that must occur somewhere in the page; their order is not checked. A trailing newline
    // in a piece also pins the end of its paragraph.
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"refused",
       load_failure_page({LoadFailure::Refused, "https://a.example/", 0}, texts),
       {"Acme is offline <now>\n", "Acme found no way to [a.example].\n",
        "Acme tries again when online.\n"}},
      {"tls",
       load_failure_page({LoadFailure::Tls, "https://a.example/", 0}, texts),
       {"Acme found no safe way to [a.example].\n", "Acme waits for a good certificate.\n"}},
      {"server",
       load_failure_page({LoadFailure::ServerError, "https://a.example/", 502}, texts),
       {"[a.example] answered", "Acme tries again soon.\n"}},
      {"crash", crash_page(texts), {"Acme fell over\nTwice & quickly.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = said(c.page);
    for (const auto& part : c.parts)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("Zorvi"), std::string::npos);
  }
}

TEST(ClientPages, NamedTextsCallTheApplicationByItsName) {
  const auto texts = ClientTexts::named("Acme");
  EXPECT_EQ(texts.app_name, "Acme");
  // crash_detail is left out because its default sentence begins with "The page", not with the
  // name. The space in "Acme " makes sure the name stands as a whole word.
  for (const auto* text : {&texts.unreachable, &texts.could_not_connect,
                           &texts.could_not_connect_securely, &texts.waits_for_valid_certificate,
                           &texts.retries_in_a_moment, &texts.retries_when_back, &texts.crashed})
    EXPECT_TRUE(text->starts_with("Acme ")) << *text;
}

TEST(WindowState, ParsesOnlyPlausibleFiles) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Width and height are required, while maximized and zoom may be absent. An optional field that
  // is present but wrong spoils the whole file instead of falling back to a default. The "huge"
  // width exceeds even an unsigned 64-bit integer and must not wrap into a plausible size. A zoom
  // of 1e308 is still a finite double, so only an upper limit rejects it.
  const Case cases[] = {
      {"full", R"({"width":1000,"height":700,"maximized":true,"zoom":1.25})", true},
      {"size only", R"({"width":1000,"height":700})", true},
      {"not json", "not json", false},
      {"array", "[1000,700]", false},
      {"empty", "", false},
      {"missing height", R"({"width":1000})", false},
      {"negative", R"({"width":-5,"height":700})", false},
      {"tiny", R"({"width":10,"height":10})", false},
      {"huge", R"({"width":99999999999999999999,"height":700})", false},
      {"float size", R"({"width":1000.5,"height":700})", false},
      {"string size", R"({"width":"1000","height":700})", false},
      {"string flag", R"({"width":1000,"height":700,"maximized":"yes"})", false},
      {"zoom too large", R"({"width":1000,"height":700,"zoom":1e308})", false},
      {"zoom zero", R"({"width":1000,"height":700,"zoom":0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_window_state(c.text).has_value(), c.ok);
  }
}

TEST(WindowState, SurvivesASaveAndLoad) {
  TempDir dir;
  // The test never creates "data" itself, so a first save must work without that directory being
  // prepared.
  auto file = window_state_path(dir.path() / "data", "main");
  // A missing file is reported as an error and not as default values. This has to run before the
  // save below creates the file.
  EXPECT_FALSE(load_window_state(file));
  ASSERT_TRUE(save_window_state(file, {1234, 777, true, 1.1}));
  auto loaded = load_window_state(file);
  // Fatal on purpose: the lines below dereference the result.
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->width, 1234);
  EXPECT_EQ(loaded->height, 777);
  EXPECT_TRUE(loaded->maximized);
  EXPECT_DOUBLE_EQ(loaded->zoom, 1.1);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

using zorvi::testing::fill_disk;
using zorvi::testing::on_small_disk;

TEST(WindowState, AFullDiskKeepsTheLastGoodFile) {
  TempDir dir;
  on_small_disk(dir.path() / "data", [](const std::filesystem::path& data) -> std::string {
    auto file = window_state_path(data, "main");
    // This save must come before the disk is filled, as it leaves the state that has to survive.
    if (!save_window_state(file, {1234, 777, false, 1.0}))
      return "the first save failed";
    fill_disk(data);
    // Every field differs from the first save, so reading back 1234 by 777 proves that the old
    // file is intact and not partly replaced.
    auto saved = save_window_state(file, {999, 555, true, 2.0});
    if (saved)
      return "a save on a full disk succeeded";
    if (std::filesystem::exists(file.string() + ".tmp"))
      return "the partial file stayed";
    auto loaded = load_window_state(file);
    if (!loaded || loaded->width != 1234 || loaded->height != 777)
      return "the last good state was lost";
    return "";
  });
}

TEST(DownloadTarget, TellsAFullDiskFromOneWithRoom) {
  TempDir dir;
  on_small_disk(dir.path() / "Downloads", [](const std::filesystem::path& folder) -> std::string {
    struct Case {
      const char* name;
      bool filled;
      std::uintmax_t still_to_come;
      bool full;
    };
    // The filled row has to stay last, because nothing frees the space again. 16 KiB must fit and
    // 1 MiB must not, which ties these sizes to the capacity of the small disk. With nothing left
    // to come, an empty disk is not full but one without a free byte is.
    const Case cases[] = {
        {"empty, nothing to come", false, 0, false},
        {"empty, a little to come", false, 16 * 1024, false},
        {"empty, more to come than fits", false, 1024 * 1024, true},
        {"filled to the last byte", true, 0, true},
    };
    for (const auto& c : cases) {
      if (c.filled)
        fill_disk(folder);
      if (is_disk_full(folder, c.still_to_come) != c.full)
        return c.name;
    }
    return "";
  });
}

TEST(DownloadName, KeepsOnlyAPlainName) {
  struct Case {
    const char* suggested;
    const char* name;
  };
  // Both kinds of slash separate folders, and only what follows the last one counts, so "dir/"
  // leaves nothing and becomes "download". A leading dot, control characters and outer spaces are
  // dropped. The literal with \x01 is split in two because the hex escape would otherwise take the
  // following "c" as another digit.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../escaped.txt", "escaped.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
      {".bashrc", "bashrc"},
      {"a\nb\x01"
       "c.txt",
       "abc.txt"},
      {"  spaced  ", "spaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(safe_download_name(c.suggested), c.name);
  }
  // 507 characters in all, which must shrink to 200 or fewer by cutting the middle or the stem, as
  // the last extension has to survive.
  std::string long_name(500, 'x');
  long_name += ".tar.gz";
  auto shortened = safe_download_name(long_name);
  EXPECT_LE(shortened.size(), 200u);
  EXPECT_TRUE(shortened.ends_with(".gz"));
}

TEST(DownloadTarget, NeverReusesANameAndStaysInside) {
  TempDir dir;
  auto folder = dir.path() / "Downloads";
  std::vector<std::string> names;
  // Each reservation must leave its name taken, or the second "bytes.bin" would get the same path
  // again. "../bytes.bin" is first reduced to its plain name and then collides like the others, so
  // it becomes "bytes (2).bin".
  for (const char* suggested : {"bytes.bin", "bytes.bin", "../bytes.bin", "../../escaped.txt"}) {
    auto reserved = reserve_download_file(folder, suggested);
    ASSERT_TRUE(reserved) << reserved.error().message;
    EXPECT_EQ(reserved->parent_path(), folder);
    names.push_back(reserved->filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bytes.bin", "bytes (1).bin", "bytes (2).bin",
                                             "escaped.txt"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped.txt"));

  // An existing file keeps its content; a directory or link of that name is skipped too.
  { std::ofstream(folder / "kept.txt") << "mine"; }
  std::filesystem::create_directory(folder / "dir.txt");
  // The link dangles, since "elsewhere" is never created. An existence check that follows links
  // would call this name free, and opening it for writing would then create the target outside the
  // folder.
  std::filesystem::create_symlink(dir.path() / "elsewhere", folder / "link.txt");
  for (const char* suggested : {"kept.txt", "dir.txt", "link.txt"}) {
    SCOPED_TRACE(suggested);
    auto reserved = reserve_download_file(folder, suggested);
    ASSERT_TRUE(reserved);
    EXPECT_NE(reserved->filename().string(), suggested);
  }
  EXPECT_EQ(read(folder / "kept.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace casement
