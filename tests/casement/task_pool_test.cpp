// The task pool's life cycle: queued work finishes before the pool goes, and a pool whose last
// owner lets go from inside one of its own tasks ends without touching freed memory (the
// AddressSanitizer build catches a worker that does).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "casement/core/task_pool.hpp"

namespace {

using casement::TaskPool;

TEST(TaskPool, FinishesQueuedTasksBeforeItGoes) {
  std::atomic<int> ran{0};
  std::atomic<int> reported{0};
  {
    TaskPool pool(2, [&] { ++reported; });
    for (int i = 0; i < 50; ++i)
      pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(reported.load(), 50);
}

// Signals when the task's captures, and with them the pool, are released.
struct ReleaseSignal {
  std::shared_ptr<TaskPool> pool;
  std::promise<void> released;
  ~ReleaseSignal() {
    pool.reset();
    released.set_value();
  }
};

TEST(TaskPool, LastOwnerReleasedFromItsOwnTask) {
  std::atomic<int> reported{0};
  auto signal = std::make_shared<ReleaseSignal>();
  auto released = signal->released.get_future();
  signal->pool = std::make_shared<TaskPool>(2, [&] { ++reported; });
  auto* pool = signal->pool.get();
  pool->post([signal = std::move(signal)] {});
  released.wait();
  // The pool was destroyed on its own worker; that worker no longer reports to the owner,
  // which may be gone by now.
  EXPECT_EQ(reported.load(), 0);
}

}  // namespace
