/*
 * Registers routes that answer with endless, oversized or odd responses, plus two JSON routes that
 * report what happened. An endless answer is produced by a provider that the server library calls
 * again and again, and each successful write is added to a total kept under the request's tag. The
 * stream route reads that same total, so the tag joins the two requests. The memory route goes
 * from the connection's port to a socket inode, from there to the process that holds it, and then
 * through the process tree, all read from /proc. The totals are shared between handler threads
 * behind one mutex.
 */
#include "hostile_routes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diag_routes.hpp"
#include "http_util.hpp"

namespace zorvi::devserver {
namespace {

// What the server has sent on each tagged endless answer, and whether its connection closed.
class Streams {
 public:
  struct State {
    std::uint64_t sent = 0;
    bool open = false;
  };
  // Replaces an entry left by an earlier stream with the same tag, so its count starts again from
  // 0. Streams that run at the same time need different tags, or they share one count and the
  // first to end marks both closed.
  void opened(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    m_states[tag] = State{0, true};
  }
  void sent(const std::string& tag, std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_states[tag].sent += bytes;
  }
  // Keeps the byte total, so it can still be asked for after the connection has gone.
  void closed(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    m_states[tag].open = false;
  }
  // Looks the tag up with `find`, because `operator[]` would create an entry for a tag that was
  // never opened and report it as closed.
  nlohmann::json describe(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    auto it = m_states.find(tag);
    if (it == m_states.end())
      return {{"state", "none"}, {"sent", 0}};
    return {{"state", it->second.open ? "open" : "closed"}, {"sent", it->second.sent}};
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, State> m_states;
};

// Marks the stream closed however the provider ends, the server library's own release included.
struct OpenMark {
  // Shared ownership keeps the totals alive until the destructor below has used them.
  std::shared_ptr<Streams> streams;
  std::string tag;
  ~OpenMark() { streams->closed(tag); }
};

// A file that can't be opened gives an empty string, which the callers below turn into 0 or a
// default `Stat`. Processes may exit between being listed and being read, so this is an ordinary
// case.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inode of the loopback TCP socket whose local port is `port`; 0 when there is none.
unsigned long socket_inode(int port) {
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  // The first row holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // The column is a hex address and port: `0100007F:C350` is port 0xC350, or 50000.
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      return inode;
  }
  return 0;
}

// Names that aren't numbers, such as `self`, become 0 in `atoi` and are left out.
std::vector<int> process_ids() {
  std::vector<int> ids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const int id = std::atoi(entry->d_name);
      if (id > 0)
        ids.push_back(id);
    }
    closedir(proc);
  }
  return ids;
}

// Finds the first process with an open descriptor for the socket; 0 when no readable process has
// one. Each descriptor in /proc/<id>/fd is a link, and a socket's link reads like
// `socket:[12345]`.
int owner_of_socket(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (int id : process_ids()) {
    const std::string dir = "/proc/" + std::to_string(id) + "/fd";
    DIR* fds = opendir(dir.c_str());
    // The process may have exited or belong to another user.
    if (!fds)
      continue;
    int found = 0;
    while (dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string link = dir + "/" + entry->d_name;
      // `readlink` adds no terminator, so the string is built from the returned length. A target
      // cut off at 63 bytes can't match by accident, as the wanted text is far shorter.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && wanted == std::string(target, static_cast<std::size_t>(n))) {
        // Leaves the loop instead of returning, so that `closedir` still runs.
        found = id;
        break;
      }
    }
    closedir(fds);
    if (found)
      return found;
  }
  return 0;
}

// A field of /proc/<id>/status in kB, and the parent and name from /proc/<id>/stat.
long status_kib(int id, const std::string& field) {
  std::istringstream status(read_text("/proc/" + std::to_string(id) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. `atol` then
    // skips the blanks and stops before the unit.
    if (line.starts_with(field + ":"))
      return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Stat {
  int parent = 0;
  std::string name;
};

// The name may itself hold spaces and parentheses, so it runs from the first `(` to the last `)`:
// `42 (a) b) S 7` gives the name `a) b` and parent 7.
Stat stat_of(int id) {
  const std::string text = read_text("/proc/" + std::to_string(id) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
    return {};
  Stat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state >> stat.parent;
  return stat;
}

// The resident memory of the process that sent the request (the client's UI process, where
// its HTTP engine runs) and of the WebKit web processes below it.
nlohmann::json client_memory(const httplib::Request& request) {
  // The server's remote port is the client's local port, which is what the socket table is
  // searched for.
  const int ui = owner_of_socket(socket_inode(request.remote_port));
  if (!ui)
    return {{"error", "the client process was not found"}};
  std::map<int, Stat> stats;
  for (int id : process_ids())
    stats[id] = stat_of(id);
  // Climbs the parent links until it meets the UI process. A missing parent is inserted with
  // parent 0, which ends the climb; inserting into a `std::map` leaves the loop below valid. The
  // hop limit ends a cycle that ids reused during the scan could form.
  auto descends = [&](int id) {
    for (int hops = 0; id > 1 && hops < 16; ++hops) {
      id = stats[id].parent;
      if (id == ui)
        return true;
    }
    return false;
  };
  // The largest single web process, not the sum: 120000 and 80000 report 120000.
  long web = 0;
  for (const auto& [id, stat] : stats) {
    // Linux cuts process names to 15 characters, hence the missing end of the name.
    if (stat.name.starts_with("WebKitWebProces") && descends(id))
      web = std::max(web, status_kib(id, "VmRSS"));
  }
  return {{"uiKiB", status_kib(ui, "VmRSS")}, {"webKiB", web}};
}

}  // namespace

// The endless handler keeps a reference to `stop`, so the signal must outlive the server's
// handlers.
void add_hostile_routes(OriginServer& server, StopSignal& stop) {
  auto& http = server.http();
  auto streams = std::make_shared<Streams>();
  // A body without end, chunked: 64 KiB pieces as fast as the client takes them, or with
  // pace=MS one byte every MS milliseconds. Ends when the client goes (or after ten minutes).
  // A POST's body is read and dropped first.
  auto endless = server.counted(
      [&stop, streams](const httplib::Request& request, httplib::Response& response) {
        const std::string tag = request.get_param_value("tag");
        if (tag.empty())
          return send_json(response, {{"error", "tag is required"}}, 400);
        long long pace = 0;
        if (request.has_param("pace") &&
            (!parse_int(request.get_param_value("pace"), pace) || pace < 0 || pace > 10'000)) {
          return send_json(response, {{"error", "pace must be 0-10000"}}, 400);
        }
        streams->opened(tag);
        // Both the provider and the release callback hold this pointer, so the stream is marked
        // closed once, when the last of them is destroyed.
        auto mark = std::shared_ptr<OpenMark>(new OpenMark{streams, tag});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        response.set_chunked_content_provider(
            "application/octet-stream",
            [&stop, streams, mark, tag, pace, deadline](size_t, httplib::DataSink& sink) {
              if (std::chrono::steady_clock::now() > deadline)
                return false;
              if (pace > 0) {
                // Waits before writing, so the first byte also comes after one pace. A true result
                // from the stop signal ends the body.
                if (stop.wait_for(std::chrono::milliseconds(pace)) || !sink.write("x", 1))
                  return false;
                streams->sent(tag, 1);
                return true;
              }
              static const std::string piece(64 * 1024, 'x');
              if (!sink.write(piece.data(), piece.size()))
                return false;
              // Counted only after the write succeeded, so the total leaves out a piece that
              // failed.
              streams->sent(tag, piece.size());
              return true;
            },
            [mark](bool) {});
      });
  http.Get("/__diag/endless", endless).Post("/__diag/endless", endless);
  http.Get("/__diag/stream",
           [streams](const httplib::Request& request, httplib::Response& response) {
             send_json(response, streams->describe(request.get_param_value("tag")));
           });
  // One header line of `n` bytes, or `n` header lines.
  http.Get("/__diag/long-header",
           server.counted([](const httplib::Request& request, httplib::Response& response) {
             long long n = 0;
             if (!parse_int(request.get_param_value("n"), n) || n < 1 || n > (16 << 20))
               return send_json(response, {{"error", "n must be 1-16777216"}}, 400);
             response.set_header("X-Long", std::string(static_cast<std::size_t>(n), 'a'));
             response.set_content("ok", "text/plain");
           }));
  http.Get("/__diag/many-headers",
           server.counted([](const httplib::Request& request, httplib::Response& response) {
             long long n = 0;
             if (!parse_int(request.get_param_value("n"), n) || n < 0 || n > 100'000)
               return send_json(response, {{"error", "n must be 0-100000"}}, 400);
             // Numbered names keep the fields distinct: 3 gives X-Field-0 to X-Field-2.
             for (long long i = 0; i < n; ++i)
               response.set_header("X-Field-" + std::to_string(i), "v");
             response.set_content("ok", "text/plain");
           }));
  // Any status code at all, 999 included.
  http.Get(R"(/__diag/any-status/(\d+))",
           server.counted([](const httplib::Request& request, httplib::Response& response) {
             long long code = 0;
             // The pattern admits digits of any length; `parse_int` refuses those that overflow.
             if (!parse_int(request.matches[1].str(), code) || code < 100 || code > 999)
               return send_json(response, {{"error", "status must be 100-999"}}, 400);
             response.status = static_cast<int>(code);
             response.set_content("odd", "text/plain");
           }));
  // Not counted: a test asks it while its own requests are held open.
  http.Get("/__diag/client-memory",
           [](const httplib::Request& request, httplib::Response& response) {
             send_json(response, client_memory(request));
           });
}

}  // namespace zorvi::devserver
