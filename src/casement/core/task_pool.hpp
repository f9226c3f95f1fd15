#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace casement {

// A fixed set of worker threads. Tasks never throw out of the pool: an escaping exception is
// logged and dropped.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads, std::function<void()> on_task_done = {});
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // No task queued or running.
  bool idle() const;
  bool on_worker_thread() const;

 private:
  void work();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::size_t m_running = 0;
  bool m_stopping = false;
  std::function<void()> m_on_task_done;
  std::vector<std::thread> m_threads;
};

}  // namespace casement
