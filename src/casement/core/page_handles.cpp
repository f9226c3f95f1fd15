/*
 * Looks up, ends and queries the handle tables by window label; a label without a table is an
 * ordinary case, answered with null, no action or false.
 */
#include "casement/core/page_handles.hpp"

#include <algorithm>

namespace casement {

HandleTable* PageHandles::find_table(std::string_view window_label) {
  auto it = m_tables.find(window_label);
  return it == m_tables.end() ? nullptr : &it->second;
}

void PageHandles::end_document(std::string_view window_label) {
  auto it = m_tables.find(window_label);
  if (it == m_tables.end())
    return;
  // Moved out first: a tray icon leaving the tray must not find a half-destroyed table.
  HandleTable gone = std::move(it->second);
  // The entry leaves the map while `gone` still owns the handles, which are destroyed on return,
  // when the label no longer finds a table.
  m_tables.erase(it);
}

bool PageHandles::has_visible_tray_icon(std::string_view window_label) const {
  auto it = m_tables.find(window_label);
  if (it == m_tables.end())
    return false;
  return std::any_of(it->second.handles.begin(), it->second.handles.end(), [](const auto& entry) {
    const auto* tray = std::get_if<TrayHandle>(&entry.second);
    return tray && tray->icon && tray->state.visible;
  });
}

}  // namespace casement
