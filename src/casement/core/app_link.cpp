/*
 * Each call holds the mutex for as long as it uses the application pointer, so close() returns
 * only when none is inside, and later calls find null and return false.
 */
#include "casement/core/app_link.hpp"

#include <utility>

#include "casement/core/app_handle.hpp"

namespace casement {

AppLink::AppLink(AppHandle& app) : m_app(&app) {}

bool AppLink::spawn(std::function<void(AppHandle&)> work) {
  std::lock_guard lock(m_mutex);
  if (!m_app)
    return false;
  AppHandle& app = *m_app;
  app.spawn([&app, work = std::move(work)] { work(app); });
  return true;
}

bool AppLink::run_here(const std::function<void(AppHandle&)>& work) {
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

}  // namespace casement
