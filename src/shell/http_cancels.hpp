#pragma once

// The page's proxied calls that it may still call off, by the id its bridge gave each one. An
// abort, a time-out or a cancelled body reader on the page side ends the native transfer
// through here instead of leaving it to run to its end.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvi {

class HttpCancels {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Any thread. The flag turns true when the page calls the call off; the call is tracked for
  // as long as someone holds the flag (its transfer does, until it ends). An id already
  // tracked is taken over by the new call.
  Flag track(const std::string& id);
  // Any thread. False when no running call has that id.
  bool cancel(std::string_view id);

 private:
  std::mutex m_mutex;
  std::map<std::string, std::weak_ptr<std::atomic<bool>>, std::less<>> m_calls;
};

}  // namespace zorvi
