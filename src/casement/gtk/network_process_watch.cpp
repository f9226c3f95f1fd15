#include "casement/gtk/network_process_watch.hpp"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

// The kernel cuts process names to 15 bytes.
constexpr std::string_view network_process_name = "WebKitNetworkPr";

struct ProcessStat {
  std::string name;
  pid_t parent = 0;
};

// "pid (name) state ppid ...": the name may hold spaces and parentheses; it ends at the last ')'.
std::optional<ProcessStat> read_stat(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text))
    return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(rest >> state >> parent))
    return std::nullopt;
  return ProcessStat{text.substr(open + 1, close - open - 1), static_cast<pid_t>(parent)};
}

std::optional<pid_t> find_network_process() {
  const pid_t self = getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto stat = read_stat(entry.path() / "stat");
    if (stat && stat->parent == self && stat->name == network_process_name)
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

constexpr guint look_interval_ms = 1000;
constexpr guint notice_delay_ms = 1000;

}  // namespace

NetworkProcessWatch::NetworkProcessWatch(std::function<void()> gone) : m_gone(std::move(gone)) {
  start_looking();
}

NetworkProcessWatch::~NetworkProcessWatch() {
  stop_looking();
  if (m_exit_source)
    g_source_remove(m_exit_source);
  if (m_notice_source)
    g_source_remove(m_notice_source);
  if (m_pidfd >= 0)
    close(m_pidfd);
}

// Looks once a second only until the process is found; while it is watched, nothing wakes.
void NetworkProcessWatch::start_looking() {
  m_looking = GRef<GSource>::adopt(g_timeout_source_new(look_interval_ms));
  g_source_set_callback(m_looking.get(), on_look, this, nullptr);
  g_source_attach(m_looking.get(), nullptr);
}

void NetworkProcessWatch::stop_looking() {
  if (!m_looking)
    return;
  g_source_destroy(m_looking.get());
  m_looking.reset();
}

gboolean NetworkProcessWatch::on_look(gpointer data) {
  auto& self = *static_cast<NetworkProcessWatch*>(data);
  try {
    self.look();
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] network process watch failed: ", error.what());
  }
  return self.m_looking ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void NetworkProcessWatch::look() {
  if (m_pidfd >= 0)
    return;
  auto pid = find_network_process();
  if (!pid)
    return;
  // A process descriptor, not the number: the number may be reused once the process is gone.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  if (fd < 0) {
    zorvi::log::line("[casement] cannot watch the network process: ", g_strerror(errno));
    stop_looking();
    return;
  }
  // It may have ended, and its number gone to another process, between the look and the open.
  auto stat = read_stat("/proc/" + std::to_string(*pid) + "/stat");
  if (!stat || stat->parent != getpid() || stat->name != network_process_name) {
    close(fd);
    return;
  }
  m_pidfd = fd;
  m_pid = *pid;
  m_exit_source = g_unix_fd_add(fd, G_IO_IN, on_exit, this);
  stop_looking();
}

gboolean NetworkProcessWatch::on_exit(gint, GIOCondition, gpointer data) {
  auto& self = *static_cast<NetworkProcessWatch*>(data);
  self.m_exit_source = 0;
  try {
    self.stopped();
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] network process watch failed: ", error.what());
  }
  return G_SOURCE_REMOVE;
}

void NetworkProcessWatch::stopped() {
  close(m_pidfd);
  m_pidfd = -1;
  zorvi::log::line("[casement] WebKit's network process (", std::to_string(m_pid),
                   ") stopped; applying the network settings again and reloading");
  m_pid = 0;
  start_looking();  // for the process WebKit starts next
  // WebKit learns of the end through its own connection, perhaps after us: what is sent before
  // that goes to the old process and is lost. Settings sent once it knows start the new process,
  // and reach it before any load that follows on the same connection.
  if (m_notice_source)
    g_source_remove(m_notice_source);
  m_notice_source = g_timeout_add_once(
      notice_delay_ms,
      [](gpointer data) {
        auto& self = *static_cast<NetworkProcessWatch*>(data);
        self.m_notice_source = 0;
        try {
          if (self.m_gone)
            self.m_gone();
        } catch (const std::exception& error) {
          zorvi::log::line("[casement] network process recovery failed: ", error.what());
        }
      },
      this);
}

}  // namespace casement::gtk
