#include "casement/gtk/body_push.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/log.hpp"

namespace casement::gtk {

namespace {

constexpr const char* message_name = "casement-body";

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Asks the UI thread for one drain, unless one is already on its way. Any thread: it never
// holds the push itself, whose last reference must go on the UI thread.
void schedule_drain(AppHandle& ui, const std::weak_ptr<BodyPush>& weak,
                    const std::shared_ptr<std::atomic<bool>>& scheduled) {
  if (scheduled->exchange(true))
    return;
  ui.run_on_ui([weak] {
    if (auto self = weak.lock())
      self->drain();
  });
}

}  // namespace

std::shared_ptr<BodyPush> BodyPush::start(AppHandle& ui, WebKitWebView* view, std::string key,
                                          std::string url, std::shared_ptr<BodyStream> body) {
  auto push = std::make_shared<BodyPush>(ui, view, std::move(key), std::move(url), std::move(body));
  // The producer's thread wakes the UI thread once per batch of pieces, not once per piece.
  push->m_body->on_readable([weak = std::weak_ptr<BodyPush>(push), scheduled = push->m_scheduled,
                             &ui] { schedule_drain(ui, weak, scheduled); });
  push->drain();
  return push;
}

BodyPush::BodyPush(AppHandle& ui, WebKitWebView* view, std::string key, std::string url,
                   std::shared_ptr<BodyStream> body)
    : m_ui(ui),
      m_view(GRef<WebKitWebView>::ref(view)),
      m_key(std::move(key)),
      m_url(std::move(url)),
      m_body(std::move(body)),
      m_buffer(piece_size),
      m_scheduled(std::make_shared<std::atomic<bool>>(false)) {}

void BodyPush::stop() {
  if (m_ended)
    return;
  end();
  m_body->abandon();
}

void BodyPush::end() {
  m_ended = true;
  m_body->on_readable({});
  if (m_piece >= 0)
    close(m_piece);
  m_piece = -1;
}

void BodyPush::acknowledge(std::uint64_t read) {
  if (read <= m_read || read > m_sent)
    return;
  m_read = read;
  drain();
}

void BodyPush::drain() {
  *m_scheduled = false;
  while (!m_ended) {
    // The page lags: the rest waits in the body stream until it reads.
    if (m_sent - m_read + m_piece_length >= unread_limit)
      break;
    auto got =
        m_body->read(m_buffer.data(), piece_size - m_piece_length, std::chrono::milliseconds(0));
    if (!got) {
      send_piece();
      send_state("error");
      return;
    }
    if (!*got)
      break;  // nothing more for now
    if (**got == 0) {
      send_piece();
      send_state("end");
      return;
    }
    if (m_piece < 0) {
      m_piece = memfd_create("casement-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      m_piece_length = 0;
    }
    if (m_piece < 0 || !write_all(m_piece, m_buffer.data(), **got)) {
      zorvi::log::line("[casement] a response body could not be handed to the page");
      send_state("error");
      m_body->abandon();
      return;
    }
    m_piece_length += **got;
    if (m_piece_length >= piece_size) {
      send_piece();
      // One piece per turn of the event loop: a fast transfer never keeps the window from
      // drawing or answering.
      schedule_drain(m_ui, weak_from_this(), m_scheduled);
      return;
    }
  }
  send_piece();
}

void BodyPush::send_piece() {
  if (m_piece < 0 || m_ended)
    return;
  // Sealed, so the length the message names is the length the web process reads.
  fcntl(m_piece, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&m_piece, 1));
  m_piece = -1;  // the list owns it now
  auto* message = webkit_user_message_new_with_fd_list(
      message_name,
      g_variant_new("(ssst)", m_key.c_str(), m_url.c_str(), "data",
                    static_cast<guint64>(m_piece_length)),
      fds.get());
  webkit_web_view_send_message_to_page(m_view.get(), message, nullptr, nullptr, nullptr);
  m_sent += m_piece_length;
  m_piece_length = 0;
}

void BodyPush::send_state(const char* state) {
  if (m_ended)
    return;
  auto* message = webkit_user_message_new(
      message_name, g_variant_new("(ssst)", m_key.c_str(), m_url.c_str(), state, guint64{0}));
  webkit_web_view_send_message_to_page(m_view.get(), message, nullptr, nullptr, nullptr);
  end();
}

}  // namespace casement::gtk
