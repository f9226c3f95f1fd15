/*
 * Passes a body from one producer to one reader through a queue of pieces guarded by a mutex. The
 * reader can block in read or be woken through a callback, and the producer can hold off when too
 * much is unread. Callbacks are copied under the lock and called after it is released, which is
 * why the helpers take the caller's lock and give it back unlocked.
 */
#include "casement/core/body_stream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace casement {

std::shared_ptr<BodyStream> BodyStream::whole(std::string bytes) {
  auto stream = std::make_shared<BodyStream>();
  stream->push(std::move(bytes));
  stream->finish();
  return stream;
}

void BodyStream::push(std::string bytes) {
  // An empty piece would make read return 0, which the reader takes for the end.
  if (bytes.empty())
    return;
  std::unique_lock lock(m_mutex);
  if (m_finished || m_error || m_abandoned)
    return;
  m_unread += bytes.size();
  m_pieces.push_back(std::move(bytes));
  wake_reader(lock);
}

void BodyStream::finish() {
  std::unique_lock lock(m_mutex);
  m_finished = true;
  wake_reader(lock);
}

void BodyStream::fail(std::string message) {
  std::unique_lock lock(m_mutex);
  if (m_finished || m_error)
    return;
  m_error = std::move(message);
  // Unread pieces are dropped, so the reader meets the failure next instead of the remaining
  // bytes.
  m_pieces.clear();
  m_unread = 0;
  wake_reader(lock);
}

// The waker is called without the lock held: it may take locks of its own (an event loop's).
void BodyStream::wake_reader(std::unique_lock<std::mutex>& lock) {
  auto wake = m_wake;
  lock.unlock();
  m_ready.notify_all();
  if (wake)
    wake();
}

bool BodyStream::readable() const {
  std::lock_guard lock(m_mutex);
  return !m_pieces.empty() || m_finished || m_error || m_abandoned;
}

void BodyStream::on_readable(std::function<void()> wake) {
  // Declared before the lock and so destroyed after it: the replaced callback's destructor runs
  // with the mutex free.
  std::function<void()> old;
  std::lock_guard lock(m_mutex);
  old.swap(m_wake);
  m_wake = std::move(wake);
}

bool BodyStream::abandoned() const {
  std::lock_guard lock(m_mutex);
  return m_abandoned;
}

bool BodyStream::should_hold(std::size_t limit) {
  std::lock_guard lock(m_mutex);
  if (m_abandoned || m_unread < limit)
    return false;
  m_hold_limit = limit;
  return true;
}

void BodyStream::on_drained(std::function<void()> drained) {
  std::lock_guard lock(m_mutex);
  m_drained = std::move(drained);
}

void BodyStream::tell_drained(std::unique_lock<std::mutex>& lock) {
  // With a limit of 100, the callback waits until 50 bytes or fewer are unread; an abandoned
  // stream skips that test.
  if (!m_hold_limit || (!m_abandoned && m_unread > m_hold_limit / 2)) {
    lock.unlock();
    return;
  }
  // Cleared before the call, so one hold leads to at most one callback until should_hold says yes
  // again.
  m_hold_limit = 0;
  auto drained = m_drained;
  lock.unlock();
  if (drained)
    drained();
}

std::expected<std::optional<std::size_t>, Error> BodyStream::read(char* buffer, std::size_t size,
                                                                  std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  const bool ready = m_ready.wait_for(
      lock, wait, [&] { return !m_pieces.empty() || m_finished || m_error || m_abandoned; });
  if (!ready)
    return std::optional<std::size_t>();
  if (m_error)
    return std::unexpected(Error{ErrorKind::Transfer, *m_error});
  std::size_t copied = 0;
  // One read may span several pieces or stop inside one; m_offset then marks where the next read
  // resumes.
  while (copied < size && !m_pieces.empty()) {
    const std::string& piece = m_pieces.front();
    const std::size_t n = std::min(size - copied, piece.size() - m_offset);
    std::memcpy(buffer + copied, piece.data() + m_offset, n);
    copied += n;
    m_offset += n;
    m_unread -= n;
    if (m_offset == piece.size()) {
      m_pieces.pop_front();
      m_offset = 0;
    }
  }
  tell_drained(lock);
  return std::optional<std::size_t>(copied);
}

std::expected<std::string, Error> BodyStream::read_all() {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = read(buffer, sizeof buffer, std::chrono::hours(1));
    if (!n)
      return std::unexpected(n.error());
    // Nothing came within the hour, which is not the end: only a count of 0 is.
    if (!*n)
      continue;
    if (**n == 0)
      return out;
    out.append(buffer, **n);
  }
}

void BodyStream::abandon() {
  std::unique_lock lock(m_mutex);
  m_abandoned = true;
  m_pieces.clear();
  m_unread = 0;
  m_ready.notify_all();
  // A producer holding off must go on, to see that nobody reads any more.
  tell_drained(lock);
}

}  // namespace casement
