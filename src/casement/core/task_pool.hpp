#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace casement {

// A fixed set of worker threads. Tasks never throw out of the pool: an escaping exception is
// logged and dropped.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads, std::function<void()> on_task_done = {});
  // Finishes the queued tasks, then joins every worker. When the last owner lets go from inside
  // a task, that worker cannot join itself: it finishes on its own, on state it shares with the
  // pool, and no longer reports finished tasks.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // No task queued or running.
  bool idle() const;
  bool on_worker_thread() const;

 private:
  struct Shared;
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> m_shared;
  std::vector<std::thread> m_threads;
};

}  // namespace casement
