#include "shell/http_cancels.hpp"

namespace zorvi {

HttpCancels::Flag HttpCancels::track(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(m_mutex);
  // Calls that ended are dropped here, so the map stays as long as the calls running.
  std::erase_if(m_calls, [](const auto& entry) { return entry.second.expired(); });
  m_calls[id] = flag;
  return flag;
}

bool HttpCancels::cancel(std::string_view id) {
  std::lock_guard lock(m_mutex);
  auto it = m_calls.find(id);
  if (it == m_calls.end())
    return false;
  auto flag = it->second.lock();
  m_calls.erase(it);
  if (!flag)
    return false;
  flag->store(true);
  return true;
}

}  // namespace zorvi
