#pragma once

// The way back to the application for work that finishes on a thread the application does not
// own, such as an HTTP completion on the engine's thread. The backend opens the link when it is
// built and closes it before its tasks stop; work handed to it afterwards is dropped instead of
// reaching an application that has gone.

#include <functional>
#include <mutex>

namespace casement {

class AppHandle;

class AppLink {
 public:
  explicit AppLink(AppHandle& app);
  AppLink(const AppLink&) = delete;
  AppLink& operator=(const AppLink&) = delete;

  // Hands `work` to the application's task pool; returns false, dropping it, when the link is
  // closed.
  bool spawn(std::function<void(AppHandle&)> work);

  // Runs short `work` on the calling thread, holding the link open meanwhile; returns false,
  // dropping it, when the link is closed. `work` must not block.
  bool run_here(const std::function<void(AppHandle&)>& work);

  // Waits for a spawn or run_here in progress to return; later ones are refused.
  void close();

 private:
  std::mutex m_mutex;
  AppHandle* m_app;
};

}  // namespace casement
