#include "casement/core/task_pool.hpp"

#include <algorithm>
#include <exception>

#include "foundation/log.hpp"

namespace casement {

TaskPool::TaskPool(std::size_t threads, std::function<void()> on_task_done)
    : m_on_task_done(std::move(on_task_done)) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i)
    m_threads.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  for (auto& thread : m_threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last owner was released from a task; let it finish on its own
    } else {
      thread.join();
    }
  }
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(task));
  }
  m_wake.notify_one();
}

bool TaskPool::idle() const {
  std::lock_guard lock(m_mutex);
  return m_queue.empty() && m_running == 0;
}

bool TaskPool::on_worker_thread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(m_threads.begin(), m_threads.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      if (m_queue.empty())
        return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
      ++m_running;
    }
    try {
      task();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] task failed: ", error.what());
    } catch (...) {
      zorvi::log::line("[casement] task failed with an unknown exception");
    }
    task = nullptr;  // release captures before reporting the task as done
    {
      std::lock_guard lock(m_mutex);
      --m_running;
    }
    if (m_on_task_done)
      m_on_task_done();
  }
}

}  // namespace casement
