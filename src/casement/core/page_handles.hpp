#pragma once

// The handles a page holds: images, menus and tray icons, numbered per document. Each window's
// current document has one table; when the document goes (navigation, reload, a stopped web
// process, the window closing) the table goes with it, and the tray icons in it leave the tray.
// UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "casement/core/desktop_platform.hpp"

namespace casement {

using HandleId = std::uint32_t;

struct ImageHandle {
  std::shared_ptr<const ImagePixels> pixels;
};

struct MenuHandle {
  std::shared_ptr<const std::vector<MenuItem>> items;
};

struct TrayHandle {
  TrayState state;
  HandleId menu = 0;  // the menu handle the icon shows, 0 for none
  std::unique_ptr<TrayIcon> icon;
};

using PageHandle = std::variant<ImageHandle, MenuHandle, TrayHandle>;

struct HandleTable {
  HandleId next = 1;
  std::map<HandleId, PageHandle> handles;

  HandleId add(PageHandle handle) {
    const HandleId id = next++;
    handles.emplace(id, std::move(handle));
    return id;
  }
  template <typename T>
  T* find(HandleId id) {
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

class PageHandles {
 public:
  // The table of the window's current document, made on first use.
  HandleTable& table(const std::string& window_label) { return m_tables[window_label]; }
  HandleTable* find_table(std::string_view window_label);
  // The window's document went: its handles are released, its tray icons removed.
  void end_document(std::string_view window_label);
  void clear() { m_tables.clear(); }
  bool has_visible_tray_icon(std::string_view window_label) const;

 private:
  std::map<std::string, HandleTable, std::less<>> m_tables;
};

}  // namespace casement
