// The page's images, menus and tray icons: made, changed and released through its handle table.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "casement/core/backend_base.hpp"
#include "casement/core/desktop_commands.hpp"
#include "foundation/base64.hpp"
#include "foundation/log.hpp"

namespace casement {

namespace {

namespace dc = desktop_command;

// Large enough for any icon, small enough that a page cannot make the runtime hold much.
constexpr std::size_t max_image_bytes = 4 << 20;
// Applied to each side after decoding, since a small encoded file can unpack to a very large
// picture.
constexpr int max_image_side = 1024;
// Counted over the whole tree, submenus and separators included: 500 entries pass and the next one
// is refused.
constexpr std::size_t max_menu_items = 500;
// The top list is depth 0, so eight levels of submenus below it are accepted.
constexpr int max_menu_depth = 8;

using Fail = std::unexpected<std::string>;

// Reads a handle from a field that must be an unsigned number from 1 to UINT32_MAX. Zero is
// refused because a tray's `menu` uses it to mean no menu. The upper bound is checked before the
// cast, so a value such as 4294967297 is an error and not some other handle. Arguments that are no
// object count as lacking the field.
std::expected<HandleId, std::string> handle_argument(const Invocation& invocation,
                                                     std::string_view name) {
  auto it = invocation.args.is_object() ? invocation.args.find(name) : invocation.args.end();
  if (it == invocation.args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
      it->get<std::uint64_t>() > UINT32_MAX)
    return Fail(argument_error(invocation.command, name, "expected a handle"));
  return static_cast<HandleId>(it->get<std::uint64_t>());
}

// Gives a null pointer for an absent field but a pointer to a JSON null for an explicit one.
// apply_tray_fields relies on the difference: absent keeps the value, null clears it. The pointer
// leads into the invocation's arguments and is good only while they stay unchanged.
const Json* optional_field(const Invocation& invocation, std::string_view name) {
  if (!invocation.args.is_object())
    return nullptr;
  auto it = invocation.args.find(name);
  return it == invocation.args.end() ? nullptr : &*it;
}

std::string no_handle(HandleId id, std::string_view kind) {
  return "no " + std::string(kind) + " has the handle " + std::to_string(id);
}

// Reads the menu of one command, calling itself for submenus. `count` and `ids` run on through the
// recursion, so the item limit and the uniqueness of ids hold for the whole tree; a second menu
// needs a fresh reader.
struct MenuReader {
  // A view of the caller's command name, which has to outlive the reader.
  std::string_view command;
  std::size_t count = 0;
  std::vector<std::string> ids;

  std::expected<std::vector<MenuItem>, std::string> read(const Json& list, int depth) {
    const auto fail = [&](std::string_view reason) {
      return Fail(argument_error(command, "items", reason));
    };
    if (!list.is_array())
      return fail("expected a list of menu items");
    if (depth > max_menu_depth)
      return fail("submenus nest too deep");
    std::vector<MenuItem> items;
    for (const auto& entry : list) {
      if (++count > max_menu_items)
        return fail("too many menu items");
      if (!entry.is_object())
        return fail("expected a list of menu items");
      // An absent or null field gives an empty string, while a wrong type gives nullopt, so the
      // check below can tell a mistake from an omission.
      auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null())
          return std::string();
        if (!it->is_string())
          return std::nullopt;
        return it->get<std::string>();
      };
      // As text_of does, but an absent or null field takes the fallback: items are enabled and
      // unchecked unless the page says otherwise.
      auto flag_of = [&](const char* key, bool fallback) -> std::optional<bool> {
        auto it = entry.find(key);
        if (it == entry.end() || it->is_null())
          return fallback;
        if (!it->is_boolean())
          return std::nullopt;
        return it->get<bool>();
      };
      auto type = text_of("type");
      auto id = text_of("id");
      auto text = text_of("text");
      auto accelerator = text_of("accelerator");
      auto enabled = flag_of("enabled", true);
      auto checked = flag_of("checked", false);
      if (!type || !id || !text || !accelerator || !enabled || !checked)
        return fail("a menu item's fields have the wrong types");
      MenuItem item;
      // Matters when the type is left out: an entry with items is then a submenu, and one without
      // is a normal item.
      const bool has_items = entry.contains("items");
      if (*type == "separator") {
        item.kind = MenuItemKind::Separator;
      } else if (*type == "submenu" || (type->empty() && has_items)) {
        item.kind = MenuItemKind::Submenu;
        auto inner = read(entry["items"], depth + 1);
        if (!inner)
          return Fail(inner.error());
        item.items = std::move(*inner);
      } else if (*type == "check") {
        item.kind = MenuItemKind::Check;
      } else if (type->empty() || *type == "normal") {
        item.kind = MenuItemKind::Normal;
      } else {
        return fail("a menu item's type is normal, check, separator or submenu");
      }
      // These are the kinds a person can choose, so they need an id to be reported by. An id given
      // to a separator or a submenu is dropped, which keeps find_item from returning one.
      if (item.kind == MenuItemKind::Normal || item.kind == MenuItemKind::Check) {
        if (id->empty())
          return fail("every normal and check item needs an id");
        // `ids` covers the submenus read so far too. find_item stops at its first match, so a
        // second item with the same id could not be reached.
        if (std::find(ids.begin(), ids.end(), *id) != ids.end())
          return fail("two menu items have the id \"" + *id + "\"");
        ids.push_back(*id);
        item.id = std::move(*id);
      }
      item.text = std::move(*text);
      item.enabled = *enabled;
      // A "checked" on another kind is ignored and not refused.
      item.checked = item.kind == MenuItemKind::Check && *checked;
      item.accelerator = std::move(*accelerator);
      items.push_back(std::move(item));
    }
    return items;
  }
};

// Searches depth first, looking into an item's submenu before going on to its next sibling. Items
// without an id are skipped, so an empty `id` finds nothing. The result points into `items`, so
// callers pass their own copy of a menu's list and finish with the pointer before giving that copy
// away.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (!item.id.empty() && item.id == id)
      return &item;
    if (auto* inner = find_item(item.items, id))
      return inner;
  }
  return nullptr;
}

// Shows the menu's new items in every tray icon of the window's table that holds it.
void menu_changed(BackendBase& app, std::string_view window_label, HandleTable& table,
                  HandleId menu_id) {
  // Null after the menu has been released. The trays that held it then lose their items and their
  // handle to it.
  auto* menu = table.find<MenuHandle>(menu_id);
  for (auto& [id, handle] : table.handles) {
    auto* tray = std::get_if<TrayHandle>(&handle);
    if (!tray || tray->menu != menu_id)
      continue;
    // A tray's state has its own pointer to the item list, so a list newly put in the menu's entry
    // reaches the tray through this step.
    tray->state.menu = menu ? menu->items : nullptr;
    if (!menu)
      tray->menu = 0;
    if (tray->icon)
      tray->icon->update(app.shown_tray_state(window_label, tray->state));
  }
}

Json image_json(HandleId id, const ImagePixels& pixels) {
  return Json{{"height", pixels.height}, {"rid", id}, {"width", pixels.width}};
}

void add_image(BackendBase& app, Invocation& invocation,
               std::expected<ImagePixels, Error> decoded) {
  auto& responder = *invocation.responder;
  if (!decoded) {
    responder.reject("the image cannot be read: " + decoded.error().message);
    return;
  }
  // A picture of 1024 by 1024 still passes; a side of zero or less is refused along with the
  // oversized ones.
  if (decoded->width <= 0 || decoded->height <= 0 || decoded->width > max_image_side ||
      decoded->height > max_image_side) {
    responder.reject("the image is larger than " + std::to_string(max_image_side) + " by " +
                     std::to_string(max_image_side) + " pixels");
    return;
  }
  // The pixels are shared between the image's entry and the trays that use them, so a tray keeps
  // its picture after the page releases the image.
  auto pixels = std::make_shared<const ImagePixels>(std::move(*decoded));
  const HandleId id = app.page_handles().table(invocation.window_label).add(ImageHandle{pixels});
  responder.resolve(image_json(id, *pixels));
}

std::expected<std::string, std::string> resource_bytes(const BackendBase& app,
                                                       const Invocation& invocation,
                                                       const std::string& name) {
  const std::string& folder = app.spec().config.resource_dir;
  if (folder.empty())
    return Fail(std::string("this build has no packaged resources"));
  const std::filesystem::path relative(name);
  // The name is judged part by part before it is joined to the folder: "icons/app.png" passes,
  // while "../app.png", "./app.png" and "/app.png" are refused. The relative test matters because
  // joining an absolute path would replace the folder altogether.
  const bool plain = !name.empty() && relative.is_relative() &&
                     std::none_of(relative.begin(), relative.end(),
                                  [](const auto& part) { return part == ".." || part == "."; });
  if (!plain)
    return Fail(argument_error(invocation.command, "name", "expected a path inside the resources"));
  std::ifstream file(std::filesystem::path(folder) / relative, std::ios::binary);
  if (!file)
    return Fail("no packaged resource is named \"" + name + "\"");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // The limit is on the encoded file; the size in pixels is checked in add_image.
  if (bytes.str().size() > max_image_bytes)
    return Fail(std::string("the image is too large"));
  return bytes.str();
}

// The tray fields a create or set call gives; absent ones stay as they are.
std::expected<void, std::string> apply_tray_fields(const Invocation& invocation, HandleTable& table,
                                                   TrayHandle& tray) {
  const auto fail = [&](std::string_view name, std::string_view reason) {
    return Fail(argument_error(invocation.command, name, reason));
  };
  for (const char* key : {"title", "tooltip"}) {
    if (const Json* value = optional_field(invocation, key)) {
      if (!value->is_string())
        return fail(key, "expected a string");
      (std::string_view(key) == "title" ? tray.state.title : tray.state.tooltip) =
          value->get<std::string>();
    }
  }
  if (const Json* value = optional_field(invocation, "visible")) {
    if (!value->is_boolean())
      return fail("visible", "expected a boolean");
    tray.state.visible = value->get<bool>();
  }
  if (const Json* value = optional_field(invocation, "icon")) {
    // An explicit null takes the icon away; leaving the field out keeps the present one.
    if (value->is_null()) {
      tray.state.icon = nullptr;
    } else {
      auto id = handle_argument(invocation, "icon");
      if (!id)
        return Fail(id.error());
      auto* image = table.find<ImageHandle>(*id);
      if (!image)
        return Fail(no_handle(*id, "image"));
      // Takes the pixels and not the handle, so the tray does not depend on the image's entry from
      // here on.
      tray.state.icon = image->pixels;
    }
  }
  if (const Json* value = optional_field(invocation, "menu")) {
    if (value->is_null()) {
      tray.menu = 0;
      tray.state.menu = nullptr;
    } else {
      auto id = handle_argument(invocation, "menu");
      if (!id)
        return Fail(id.error());
      auto* menu = table.find<MenuHandle>(*id);
      if (!menu)
        return Fail(no_handle(*id, "menu"));
      // Both are needed: the handle lets menu_changed and item_activated find the menu again, and
      // the items are what the tray host is given to show.
      tray.menu = *id;
      tray.state.menu = menu->items;
    }
  }
  return {};
}

const char* click_name(TrayClick click) {
  switch (click) {
    case TrayClick::Primary:
      return "click";
    case TrayClick::Secondary:
      return "middleClick";
    case TrayClick::Context:
      return "contextMenu";
  }
  // Reached just for a value outside the enumerators, which is reported as a plain click.
  return "click";
}

// What the tray host reports about one icon, sent to the page that holds it. The icon leaves
// the tray with its table, so these never outlive it.
TrayEvents tray_events(BackendBase& app, std::string window_label, HandleId tray_id) {
  TrayEvents events;
  // The handlers keep the window's label and the tray's number by value and look the rest up when
  // called, because windows and table entries may have gone by then. `app` is held by reference
  // and has to outlive the icon.
  events.clicked = [&app, window_label, tray_id](TrayClick click, Position at) {
    if (click == TrayClick::Primary) {
      // The icon stands for the window: a click brings it forward, whatever the page does.
      if (auto window = app.window(window_label)) {
        (void)window->show();
        (void)window->set_focus();
      }
    }
    app.deliver_to_window(
        window_label, std::string(tray_event),
        Json{{"rid", tray_id}, {"type", click_name(click)}, {"x", at.x}, {"y", at.y}});
  };
  events.item_activated = [&app, window_label, tray_id](const std::string& item_id) {
    // Each step of the lookup may come up empty, as when the page has released the menu since it
    // was opened; the choice is then dropped quietly.
    HandleTable* table = app.page_handles().find_table(window_label);
    auto* tray = table ? table->find<TrayHandle>(tray_id) : nullptr;
    auto* menu = tray ? table->find<MenuHandle>(tray->menu) : nullptr;
    if (!menu)
      return;
    // A copy, because the published list is const and shared with the trays' states. The change is
    // made here and the whole list is swapped in afterwards.
    auto items = *menu->items;
    MenuItem* item = find_item(items, item_id);
    // The tray host may have shown an older list, so the item is checked against the present one.
    if (!item || !item->enabled)
      return;
    // "rid" is the menu's handle here, whereas a click event carries the tray's.
    Json payload{{"id", item_id}, {"rid", tray->menu}};
    if (item->kind == MenuItemKind::Check) {
      // A check item turns over when chosen, as it does in every desktop menu.
      item->checked = !item->checked;
      payload["checked"] = item->checked;
      const HandleId menu_id = tray->menu;
      menu->items = std::make_shared<const std::vector<MenuItem>>(std::move(items));
      // The menu may hang from several trays, so the new tick is shown in all of them, and before
      // the page hears of it.
      menu_changed(app, window_label, *table, menu_id);
    }
    app.deliver_to_window(window_label, std::string(menu_event), payload);
  };
  return events;
}

// Creates the icon and answers when the platform calls back, which may be after this function has
// returned. The callback therefore keeps copies of the label and the responder pointer and shares
// the tray's state, and holds no reference to the invocation.
void create_tray(BackendBase& app, Invocation& invocation) {
  auto& responder = *invocation.responder;
  DesktopPlatform* platform = app.desktop_platform();
  if (!platform) {
    responder.reject("this platform has no tray");
    return;
  }
  HandleTable& table = app.page_handles().table(invocation.window_label);
  TrayHandle tray;
  if (auto applied = apply_tray_fields(invocation, table, tray); !applied) {
    responder.reject(applied.error());
    return;
  }
  // The number is taken now, so that the events name it; the entry joins the table once the
  // tray host has the icon.
  const HandleId id = table.next++;
  // Shared so that the state lasts until the tray host answers; the callback then moves it into
  // the table.
  auto shared = std::make_shared<TrayHandle>(std::move(tray));
  platform->create_tray_icon(app.shown_tray_state(invocation.window_label, shared->state),
                             tray_events(app, invocation.window_label, id),
                             [&app, shared, id, label = invocation.window_label,
                              responder = invocation.responder](TrayIconResult created) {
                               // On failure nothing has joined the table; the number taken for the
                               // icon is simply not used again.
                               if (!created) {
                                 responder->reject(created.error().message);
                                 return;
                               }
                               if (responder->page_gone()) {
                                 // The document that asked went while the tray host answered: the
                                 // icon goes too.
                                 return;
                               }
                               shared->icon = std::move(*created);
                               // The badge may have changed while the tray host answered.
                               shared->icon->update(app.shown_tray_state(label, shared->state));
                               // The table is looked up again by label and not held across the
                               // wait. The entry goes in under the number the events already
                               // carry; until then item_activated finds no tray and does nothing.
                               app.page_handles().table(label).handles.emplace(id,
                                                                               std::move(*shared));
                               responder->resolve(Json{{"rid", id}});
                             });
}

}  // namespace

// Runs one handle command, choosing the branch by its name. The branches answer through the
// responder, at once except for tray_create, which waits for the tray host. Handles are looked up
// in the table of the calling window, so a page cannot name another window's by number.
void run_handle_command(BackendBase& app, Invocation& invocation) {
  auto& responder = *invocation.responder;
  const std::string& command = invocation.command;
  const std::string& label = invocation.window_label;
  // Tested before any handle is made, since the document that asked could no longer hold or
  // release it.
  if (responder.page_gone()) {
    responder.reject("the page has gone");
    return;
  }

  if (command == dc::image_from_bytes || command == dc::image_from_resource) {
    DesktopPlatform* platform = app.desktop_platform();
    if (!platform) {
      responder.reject("images cannot be read on this platform");
      return;
    }
    std::string bytes;
    if (command == dc::image_from_bytes) {
      auto text = string_argument(invocation, "bytes");
      if (!text) {
        responder.reject(text.error().message);
        return;
      }
      // Base64 spends 4 characters on 3 bytes, so the size can be judged before decoding. The
      // largest image, 4194304 bytes, needs 1398102 groups or 5592408 characters, which is what
      // this works out to: 1398101 * 4 + 4.
      if (text->size() > max_image_bytes / 3 * 4 + 4) {
        responder.reject("the image is too large");
        return;
      }
      auto decoded = zorvi::base64::decode(*text);
      if (!decoded) {
        responder.reject(argument_error(command, "bytes", "expected base64 text"));
        return;
      }
      bytes = std::move(*decoded);
    } else {
      auto name = string_argument(invocation, "name");
      if (!name) {
        responder.reject(name.error().message);
        return;
      }
      auto read = resource_bytes(app, invocation, *name);
      if (!read) {
        responder.reject(read.error());
        return;
      }
      bytes = std::move(*read);
    }
    // Both sources meet here with the encoded bytes in hand; add_image takes the decoder's result,
    // good or bad, and answers the page.
    add_image(app, invocation, platform->decode_image(bytes));
    return;
  }

  if (command == dc::menu_create || command == dc::menu_set_items) {
    auto list = argument(invocation, "items");
    if (!list) {
      responder.reject(list.error().message);
      return;
    }
    // The whole list is read before the table is touched, so a faulty one leaves an existing menu
    // as it was.
    MenuReader reader{command};
    auto items = reader.read(**list, 0);
    if (!items) {
      responder.reject(items.error());
      return;
    }
    auto shared = std::make_shared<const std::vector<MenuItem>>(std::move(*items));
    HandleTable& table = app.page_handles().table(label);
    if (command == dc::menu_create) {
      // A new menu is shown nowhere until a tray command names its handle, so there is no tray to
      // update.
      responder.resolve(Json{{"rid", table.add(MenuHandle{std::move(shared)})}});
      return;
    }
    auto id = handle_argument(invocation, "rid");
    auto* menu = id ? table.find<MenuHandle>(*id) : nullptr;
    if (!menu) {
      // Two failures end here: the argument was no handle at all, or no menu has that number.
      responder.reject(id ? no_handle(*id, "menu") : id.error());
      return;
    }
    // Replaces the list and leaves the old one intact for the trays that still point to it, until
    // menu_changed gives them the new one.
    menu->items = std::move(shared);
    menu_changed(app, label, table, *id);
    responder.resolve(nullptr);
    return;
  }

  if (command == dc::menu_set_item) {
    HandleTable& table = app.page_handles().table(label);
    auto id = handle_argument(invocation, "rid");
    auto* menu = id ? table.find<MenuHandle>(*id) : nullptr;
    if (!menu) {
      responder.reject(id ? no_handle(*id, "menu") : id.error());
      return;
    }
    auto item_id = string_argument(invocation, "id");
    if (!item_id) {
      responder.reject(item_id.error().message);
      return;
    }
    // The edits go to a copy that is published at the end, so a wrong type in a later field leaves
    // the menu unchanged even when an earlier field was good.
    auto items = *menu->items;
    MenuItem* item = find_item(items, *item_id);
    if (!item) {
      responder.reject("the menu has no item \"" + *item_id + "\"");
      return;
    }
    for (const char* key : {"enabled", "checked"}) {
      if (const Json* value = optional_field(invocation, key)) {
        if (!value->is_boolean()) {
          responder.reject(argument_error(command, key, "expected a boolean"));
          return;
        }
        (std::string_view(key) == "enabled" ? item->enabled : item->checked) = value->get<bool>();
      }
    }
    if (const Json* value = optional_field(invocation, "text")) {
      if (!value->is_string()) {
        responder.reject(argument_error(command, "text", "expected a string"));
        return;
      }
      item->text = value->get<std::string>();
    }
    // The loop above sets `checked` on whatever kind was found; this restores the rule MenuReader
    // keeps, that check items alone can be ticked.
    if (item->kind != MenuItemKind::Check)
      item->checked = false;
    menu->items = std::make_shared<const std::vector<MenuItem>>(std::move(items));
    menu_changed(app, label, table, *id);
    responder.resolve(nullptr);
    return;
  }

  if (command == dc::tray_create) {
    create_tray(app, invocation);
    return;
  }

  if (command == dc::tray_set) {
    HandleTable& table = app.page_handles().table(label);
    auto id = handle_argument(invocation, "rid");
    auto* tray = id ? table.find<TrayHandle>(*id) : nullptr;
    if (!tray) {
      responder.reject(id ? no_handle(*id, "tray icon") : id.error());
      return;
    }
    // Works on the entry in the table itself, so fields the call leaves out keep the values of
    // earlier calls.
    if (auto applied = apply_tray_fields(invocation, table, *tray); !applied) {
      responder.reject(applied.error());
      return;
    }
    // There is an icon to update, because create_tray adds the entry after the tray host has
    // supplied one. The badge goes into the copy passed here and not into the stored state.
    tray->icon->update(app.shown_tray_state(label, tray->state));
    responder.resolve(nullptr);
    return;
  }

  // Takes a handle of whatever kind. An image's pixels stay with the trays that use them, while a
  // menu is taken off its trays.
  if (command == dc::resources_release) {
    HandleTable& table = app.page_handles().table(label);
    auto id = handle_argument(invocation, "rid");
    if (!id) {
      responder.reject(id.error());
      return;
    }
    auto it = table.handles.find(*id);
    if (it == table.handles.end()) {
      responder.reject(no_handle(*id, "resource"));
      return;
    }
    // Asked while the entry is still there, since the erase below ends the iterator.
    const bool was_menu = std::holds_alternative<MenuHandle>(it->second);
    // Moved out first: a tray icon leaving the tray must find the table whole.
    PageHandle gone = std::move(it->second);
    // `gone` lives until this branch returns, so what it holds is destroyed after the entry has
    // left the table and the page has been answered.
    table.handles.erase(it);
    // Has to follow the erase: menu_changed then finds no menu under the handle and clears it from
    // the trays.
    if (was_menu)
      menu_changed(app, label, table, *id);
    responder.resolve(nullptr);
    return;
  }
  responder.reject(unknown_command_message(command));
}

}  // namespace casement
