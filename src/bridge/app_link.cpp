#include "bridge/app_link.hpp"

#include <utility>

#include "casement/core/app_handle.hpp"

namespace zorvi {
namespace {

// Registered in the application's state registry: the only owner that keeps the link open.
struct LinkHolder {
  explicit LinkHolder(std::shared_ptr<AppLink> opened) : link(std::move(opened)) {}
  ~LinkHolder() { link->close(); }
  LinkHolder(const LinkHolder&) = delete;
  LinkHolder& operator=(const LinkHolder&) = delete;

  std::shared_ptr<AppLink> link;
};

}  // namespace

std::shared_ptr<AppLink> AppLink::of(casement::AppHandle& app) {
  // The registry has no insert-if-absent, so opening is serialised here: two links for one
  // application would close one of them while it is in use.
  static std::mutex opening;
  std::lock_guard lock(opening);
  if (auto holder = app.state().get<LinkHolder>())
    return holder->link;
  auto holder = std::make_shared<LinkHolder>(std::make_shared<AppLink>(app));
  app.state().manage<LinkHolder>(holder);
  return holder->link;
}

AppLink::AppLink(casement::AppHandle& app) : m_app(&app) {}

bool AppLink::spawn(std::function<void(casement::AppHandle&)> work) {
  std::lock_guard lock(m_mutex);
  if (!m_app)
    return false;
  casement::AppHandle& app = *m_app;
  app.spawn([&app, work = std::move(work)] { work(app); });
  return true;
}

bool AppLink::run_here(const std::function<void(casement::AppHandle&)>& work) {
  std::lock_guard lock(m_mutex);
  if (!m_app)
    return false;
  work(*m_app);
  return true;
}

void AppLink::close() {
  std::lock_guard lock(m_mutex);
  m_app = nullptr;
}

}  // namespace zorvi
