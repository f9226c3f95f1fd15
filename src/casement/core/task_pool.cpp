#include "casement/core/task_pool.hpp"

#include <algorithm>
#include <exception>

#include "foundation/log.hpp"

namespace casement {

// Everything a worker touches. Each worker holds a reference, so a worker that outlives the
// pool object still locks a live mutex.
struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t running = 0;
  bool stopping = false;
  // Cleared when the pool object is gone: its owner may be gone with it.
  std::function<void()> on_task_done;
};

TaskPool::TaskPool(std::size_t threads, std::function<void()> on_task_done)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->on_task_done = std::move(on_task_done);
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i)
    m_threads.emplace_back([shared = m_shared] { work(shared); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
  }
  m_shared->wake.notify_all();
  for (auto& thread : m_threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard lock(m_shared->mutex);
  m_shared->on_task_done = nullptr;
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_shared->mutex);
    m_shared->queue.push_back(std::move(task));
  }
  m_shared->wake.notify_one();
}

bool TaskPool::idle() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->queue.empty() && m_shared->running == 0;
}

bool TaskPool::on_worker_thread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(m_threads.begin(), m_threads.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

void TaskPool::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->queue.empty())
        return;
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
      ++shared->running;
    }
    try {
      task();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] task failed: ", error.what());
    } catch (...) {
      zorvi::log::line("[casement] task failed with an unknown exception");
    }
    // Releasing the captures may release the pool itself (see the destructor).
    task = nullptr;
    std::function<void()> done;
    {
      std::lock_guard lock(shared->mutex);
      --shared->running;
      done = shared->on_task_done;
    }
    if (done)
      done();
  }
}

}  // namespace casement
