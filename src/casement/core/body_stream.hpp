#pragma once

// A response body handed to a page while it still arrives: one producer pushes pieces as they
// come, one reader takes them in order. Neither ever waits for the other except a reader with
// nothing to read yet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "casement/core/error.hpp"

namespace casement {

class BodyStream {
 public:
  // A stream that already holds its whole body.
  static std::shared_ptr<BodyStream> whole(std::string bytes);

  // Producer. Pieces after finish, fail or abandon are dropped.
  void push(std::string bytes);
  void finish();
  void fail(std::string message);
  // True once the reader has gone: the producer can stop.
  bool abandoned() const;
  // Whether the producer should hold off: the reader has `limit` bytes or more unread. After a
  // yes, the drained callback runs once the reader is down to half of that, or has gone.
  bool should_hold(std::size_t limit);
  // `drained` runs on the reader's thread, without this stream's lock held.
  void on_drained(std::function<void()> drained);

  // Reader: copies up to `size` bytes into `buffer`, waiting at most `wait` for the first of
  // them. The count read (0 at the end), nullopt when nothing came within `wait`, or the
  // producer's failure.
  std::expected<std::optional<std::size_t>, Error> read(char* buffer, std::size_t size,
                                                        std::chrono::milliseconds wait);
  // Reader: everything up to the end, waiting as long as it takes.
  std::expected<std::string, Error> read_all();
  // Reader: gone; what is left is dropped.
  void abandon();
  // Reader: whether read would return at once (something to read, the end, or a failure).
  bool readable() const;
  // Reader: `wake` runs on the producer's thread after each piece, the end or a failure, so
  // that a reader that does not block can wait in its own event loop. It replaces an earlier
  // one; an empty function stops the calls.
  void on_readable(std::function<void()> wake);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_pieces;
  std::size_t m_offset = 0;  // into the first piece
  bool m_finished = false;
  bool m_abandoned = false;
  std::optional<std::string> m_error;
  std::function<void()> m_wake;
  std::size_t m_unread = 0;      // bytes pushed and not read yet
  std::size_t m_hold_limit = 0;  // set while the producer holds off
  std::function<void()> m_drained;

  void tell_drained(std::unique_lock<std::mutex>& lock);

  void wake_reader(std::unique_lock<std::mutex>& lock);
};

}  // namespace casement
