#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace casement {
class AppHandle;
}

namespace zorvi {

// The way back to the application for work that finishes on a thread the application does not
// own, such as an HTTP completion on the engine's thread. The application's state registry holds
// the link open; when the registry goes, with the application, the link closes, and work handed
// to it afterwards is dropped instead of reaching a destroyed application.
class AppLink {
 public:
  // The application's link, opened on first use. Call it while the application is alive.
  static std::shared_ptr<AppLink> of(casement::AppHandle& app);

  explicit AppLink(casement::AppHandle& app);

  // Hands `work` to the application's task pool; returns false, dropping it, when the link is
  // closed.
  bool spawn(std::function<void(casement::AppHandle&)> work);

  // Runs short `work` on the calling thread, holding the link open meanwhile; returns false,
  // dropping it, when the link is closed. `work` must not block.
  bool run_here(const std::function<void(casement::AppHandle&)>& work);

  // Waits for a spawn in progress to return; later ones are refused.
  void close();

 private:
  std::mutex m_mutex;
  casement::AppHandle* m_app;
};

}  // namespace zorvi
