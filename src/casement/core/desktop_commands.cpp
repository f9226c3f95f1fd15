/*
 * Carries out a page's desktop commands. A table maps each command name to a permission: a name
 * missing from it is left to the caller, and one that is not granted is answered as unknown.
 * Granted commands are then sorted by kind: path texts, the updater, handles and showing the
 * window come first because they need no desktop platform, and the rest go to the platform.
 * Argument readers return either a value or the message to reject with. An answer goes out at once
 * or, for dialogs, reveals, login changes and updates, from a callback that holds its own
 * responder.
 */
#include "casement/core/desktop_commands.hpp"

#include <array>
#include <utility>

#include "casement/core/backend_base.hpp"
#include "casement/core/desktop_platform.hpp"
#include "casement/core/path_ops.hpp"

namespace casement {

namespace {

namespace dc = desktop_command;

struct CommandPermission {
  std::string_view command;
  std::string_view permission;
};

// A command needs an entry here to be run at all: without one, run_desktop_command returns false
// before it reaches any branch. The array size must grow with the list, since more than 31 entries
// would not compile. Some commands share a permission, such as reading and setting start at login.
constexpr std::array<CommandPermission, 31> command_permissions = {{
    {dc::path_folder, "core:path"},
    {dc::path_join, "core:path"},
    {dc::path_normalize, "core:path"},
    {dc::path_basename, "core:path"},
    {dc::path_dirname, "core:path"},
    {dc::path_extname, "core:path"},
    {dc::window_facts, "core:window"},
    {dc::window_toggle_maximize, "core:window"},
    {dc::window_show, "core:window"},
    {dc::webview_list, "core:webview"},
    {dc::webview_facts, "core:webview"},
    {dc::webview_toggle_devtools, "core:webview"},
    {dc::dialog_open, "dialog:open"},
    {dc::dialog_save, "dialog:save"},
    {dc::opener_reveal, "opener:reveal"},
    {dc::updater_check, "updater:check"},
    {dc::updater_download, "updater:download"},
    {dc::updater_progress, "updater:download"},
    {dc::updater_install, "updater:install"},
    {dc::updater_download_and_install, "updater:download-and-install"},
    // Start at login.
    {dc::background_start_at_login, "background:start-at-login"},
    {dc::background_set_start_at_login, "background:start-at-login"},
    {dc::background_reset_close_choice, "background:close-choice"},
    {dc::image_from_bytes, "core:image"},
    {dc::image_from_resource, "core:image"},
    {dc::menu_create, "core:menu"},
    {dc::menu_set_items, "core:menu"},
    {dc::menu_set_item, "core:menu"},
    {dc::tray_create, "core:tray"},
    {dc::tray_set, "core:tray"},
    {dc::resources_release, "core:resources"},
}};

// An empty result means the command is not in the table, so no entry may have an empty permission.
std::string_view permission_of(std::string_view command) {
  for (const auto& entry : command_permissions) {
    if (entry.command == command)
      return entry.permission;
  }
  return {};
}

Json size_json(Size size) {
  return Json{{"height", size.height}, {"width", size.width}};
}

Json position_json(Position position) {
  return Json{{"x", position.x}, {"y", position.y}};
}

// The keys are the same for every window; a position the platform could not tell becomes null
// instead of being left out.
Json window_json(const WindowFacts& facts) {
  return Json{{"focused", facts.focused},
              {"fullscreen", facts.fullscreen},
              {"innerSize", size_json(facts.inner_size)},
              {"maximized", facts.maximized},
              {"minimized", facts.minimized},
              {"outerSize", size_json(facts.outer_size)},
              {"position", facts.position ? position_json(*facts.position) : Json(nullptr)},
              {"title", facts.title},
              {"visible", facts.visible}};
}

// Matches exactly, in lower case only. The refusal text for the folder command repeats these five
// names, so the two lists must change together.
std::optional<UserFolder> folder_named(std::string_view name) {
  if (name == "data")
    return UserFolder::Data;
  if (name == "config")
    return UserFolder::Config;
  if (name == "cache")
    return UserFolder::Cache;
  if (name == "log")
    return UserFolder::Log;
  if (name == "downloads")
    return UserFolder::Downloads;
  return std::nullopt;
}

// An optional argument of one JSON type; absent or null gives the fallback.
template <typename T>
std::expected<T, std::string> optional_argument(const Invocation& invocation, std::string_view name,
                                                T fallback) {
  // Arguments that are not an object count as having none, so a command whose arguments are all
  // optional also runs when the page sends nothing.
  if (!invocation.args.is_object())
    return fallback;
  auto it = invocation.args.find(name);
  if (it == invocation.args.end() || it->is_null())
    return fallback;
  // T is either bool or std::string; another type would fall into the string branch. Values are
  // not converted, so 1 or "true" is refused where a boolean is expected.
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean())
      return it->get<bool>();
    return std::unexpected(argument_error(invocation.command, name, "expected a boolean"));
  } else {
    if (it->is_string())
      return it->get<std::string>();
    return std::unexpected(argument_error(invocation.command, name, "expected a string"));
  }
}

// All or nothing: one malformed entry refuses the whole argument. Absent, null and an empty list
// all give no filters, and a filter whose extension list is empty is accepted.
std::expected<std::vector<FileFilter>, std::string> filters_argument(const Invocation& invocation) {
  std::vector<FileFilter> filters;
  if (!invocation.args.is_object())
    return filters;
  auto it = invocation.args.find("filters");
  if (it == invocation.args.end() || it->is_null())
    return filters;
  const auto fail = [&] {
    return std::unexpected(
        argument_error(invocation.command, "filters",
                       "expected a list of {name: string, extensions: list of strings}"));
  };
  if (!it->is_array())
    return fail();
  for (const auto& entry : *it) {
    if (!entry.is_object())
      return fail();
    auto name = entry.find("name");
    auto extensions = entry.find("extensions");
    if (name == entry.end() || !name->is_string() || extensions == entry.end() ||
        !extensions->is_array())
      return fail();
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& extension : *extensions) {
      if (!extension.is_string())
        return fail();
      auto text = extension.get<std::string>();
      // Drops one leading dot, so ".png" becomes "png" and ".tar.gz" becomes "tar.gz". A lone "."
      // becomes empty and is refused by the next test, which therefore has to come after this one.
      if (text.starts_with('.'))
        text.erase(0, 1);
      // A pattern of the file chooser: a slash or a bracket would change what it matches.
      if (text.empty() || text.find_first_of("/[]") != std::string::npos)
        return fail();
      filter.extensions.push_back(std::move(text));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Reads the arguments both modes share, then those of the given mode. An argument that belongs to
// the other mode, such as "multiple" for Save, is ignored without even a type check. The first bad
// argument ends the reading with its message.
std::expected<FileDialog, std::string> file_dialog_argument(const Invocation& invocation,
                                                            FileDialogMode mode) {
  FileDialog dialog;
  dialog.mode = mode;
  auto title = optional_argument<std::string>(invocation, "title", {});
  if (!title)
    return std::unexpected(title.error());
  auto default_path = optional_argument<std::string>(invocation, "defaultPath", {});
  if (!default_path)
    return std::unexpected(default_path.error());
  auto filters = filters_argument(invocation);
  if (!filters)
    return std::unexpected(filters.error());
  dialog.title = std::move(*title);
  dialog.default_path = std::move(*default_path);
  dialog.filters = std::move(*filters);
  if (mode == FileDialogMode::Open) {
    auto directory = optional_argument<bool>(invocation, "directory", false);
    if (!directory)
      return std::unexpected(directory.error());
    auto multiple = optional_argument<bool>(invocation, "multiple", false);
    if (!multiple)
      return std::unexpected(multiple.error());
    dialog.directory = *directory;
    dialog.multiple = *multiple;
  } else {
    auto name = optional_argument<std::string>(invocation, "defaultName", {});
    if (!name)
      return std::unexpected(name.error());
    // The name is only the last part of a path: "notes.txt" passes and "old/notes.txt" is refused.
    // The folder belongs in defaultPath.
    if (name->find('/') != std::string::npos)
      return std::unexpected(
          argument_error(invocation.command, "defaultName", "a file name has no slash"));
    dialog.default_name = std::move(*name);
  }
  // Empty means that no path was given and is allowed; "docs/a.txt" is refused, since it names no
  // fixed place without a working directory.
  if (!dialog.default_path.empty() && !dialog.default_path.starts_with('/'))
    return std::unexpected(
        argument_error(invocation.command, "defaultPath", "expected an absolute path"));
  return dialog;
}

// The path texts: every argument a string, the answer a string.
bool run_path_text(Invocation& invocation) {
  auto& responder = *invocation.responder;
  const std::string_view command = invocation.command;
  if (command == dc::path_join) {
    auto parts = argument(invocation, "parts");
    if (!parts) {
      responder.reject(parts.error().message);
      return true;
    }
    std::vector<std::string> texts;
    if ((*parts)->is_array()) {
      for (const auto& part : **parts) {
        if (!part.is_string()) {
          texts.clear();
          break;
        }
        texts.push_back(part.get<std::string>());
      }
    }
    // Comparing counts reveals a bad part: ["a", 5] leaves 0 texts against 2 parts and is refused.
    // An empty list has 0 of both, so it passes and joins nothing.
    if (!(*parts)->is_array() || texts.size() != (*parts)->size()) {
      responder.reject(argument_error(command, "parts", "expected a list of strings"));
      return true;
    }
    responder.resolve(path_ops::join(texts));
    return true;
  }
  auto path = string_argument(invocation, "path");
  if (!path) {
    responder.reject(path.error().message);
    return true;
  }
  if (command == dc::path_normalize) {
    responder.resolve(path_ops::normalize(*path));
  } else if (command == dc::path_basename) {
    auto suffix = optional_argument<std::string>(invocation, "suffix", {});
    if (!suffix) {
      responder.reject(suffix.error());
      return true;
    }
    responder.resolve(path_ops::basename(*path, *suffix));
  } else if (command == dc::path_dirname) {
    responder.resolve(path_ops::dirname(*path));
  } else {
    // Only path_extname is left here, because the caller passes just the five path commands. A
    // sixth would need its own branch above.
    responder.resolve(path_ops::extname(*path));
  }
  return true;
}

Json progress_json(const UpdateDownloadState& state) {
  return Json{{"downloaded", state.downloaded},
              {"running", state.running},
              {"total", state.total ? Json(*state.total) : Json(nullptr)}};
}

// The updater's operations block on the network, so they run on the task pool; the answer and
// the restart after an install go back to the UI thread.
bool run_updater_command(BackendBase& app, Invocation& invocation) {
  // Copied, like the responder in the task below, because the task may run after this function has
  // returned and the invocation is gone. The task refers to app itself, which must outlive it.
  const std::string command = invocation.command;
  std::shared_ptr<Updater> updater = app.updater();
  if (!updater) {
    invocation.responder->reject("updates are not available in this build");
    return true;
  }
  // Answered at once instead of through the pool, so that a page can poll while a download is
  // still running there.
  if (command == dc::updater_progress) {
    invocation.responder->resolve(progress_json(updater->download_state()));
    return true;
  }
  app.spawn([&app, updater, command, responder = invocation.responder] {
    // Called on a pool thread; it moves the result to the UI thread, where the responder is used.
    // Every path through the task must call it exactly once.
    auto answer = [&app, responder](std::expected<Json, Error> result) {
      app.run_on_ui([responder, result = std::move(result)] {
        if (result) {
          responder->resolve(*result);
        } else {
          responder->reject(result.error().message);
        }
      });
    };
    if (command == dc::updater_check) {
      auto offer = updater->check_for_page();
      if (!offer)
        return answer(std::unexpected(offer.error()));
      // Two layers: a failed check was rejected above, while a check that succeeded without
      // finding an update resolves with null.
      if (!*offer)
        return answer(Json(nullptr));
      const UpdateOffer& found = **offer;
      return answer(Json{{"currentVersion", found.current_version},
                         {"date", found.date ? Json(*found.date) : Json(nullptr)},
                         {"notes", found.notes},
                         {"version", found.version}});
    }
    // Three commands get this far. Download fetches and stops, install skips the fetch, and
    // download_and_install does both, so a failed download never reaches the install.
    if (command != dc::updater_install) {
      if (auto downloaded = updater->download_for_page(); !downloaded)
        return answer(std::unexpected(downloaded.error()));
      if (command == dc::updater_download)
        return answer(Json(nullptr));
    }
    auto executable = updater->install_for_page();
    if (!executable)
      return answer(std::unexpected(executable.error()));
    // Queued before the restart below. Swapping the two could end the process before the page has
    // its answer.
    answer(Json(nullptr));
    // The old executable is gone: the new one starts by its path, after the answer went out.
    app.run_on_ui([&app, executable = std::move(*executable)] {
      // Without a process object nothing restarts, though the page has already been told that the
      // install succeeded.
      if (Process* process = app.process())
        process->restart_from(executable);
    });
  });
  return true;
}

// Start at login: read back, or set and answer once the desktop has it.
void run_start_at_login(DesktopPlatform& platform, Invocation& invocation) {
  auto& responder = *invocation.responder;
  if (invocation.command == dc::background_start_at_login) {
    auto enabled = platform.starts_at_login();
    if (enabled) {
      responder.resolve(*enabled);
    } else {
      responder.reject(enabled.error().message);
    }
    return;
  }
  // Calling find is limited to objects; for anything else end() stands for a missing argument.
  // Unlike the optional arguments, this one is required, so a forgotten value is refused and
  // cannot be taken as "off".
  auto enabled =
      invocation.args.is_object() ? invocation.args.find("enabled") : invocation.args.end();
  if (enabled == invocation.args.end() || !enabled->is_boolean()) {
    responder.reject(argument_error(invocation.command, "enabled", "expected a boolean"));
    return;
  }
  // The callback keeps its own responder, since the desktop may report back after this function
  // has returned.
  platform.set_start_at_login(
      enabled->get<bool>(), [responder = invocation.responder](std::expected<void, Error> done) {
        if (done) {
          responder->resolve(nullptr);
        } else {
          responder->reject("start at login was not changed: " + done.error().message);
        }
      });
}

}  // namespace

// From the permission lookup on, true means that the command was taken, even when it was rejected;
// false leaves the invocation unanswered for the caller.
bool run_desktop_command(BackendBase& app, Invocation& invocation) {
  const std::string& command = invocation.command;
  const std::string_view permission = permission_of(command);
  if (permission.empty())
    return false;
  auto& responder = *invocation.responder;
  // Comes before every test of arguments or platform, because their messages would tell a page
  // without the permission that the command exists.
  if (!app.allows(invocation.window_label, invocation.page_url, permission)) {
    responder.reject(unknown_command_message(command));
    return true;
  }
  if (command == dc::path_join || command == dc::path_normalize || command == dc::path_basename ||
      command == dc::path_dirname || command == dc::path_extname) {
    return run_path_text(invocation);
  }
  // Matching by prefix is enough here, as the table has already ruled out names it does not list.
  if (command.starts_with("casement:updater."))
    return run_updater_command(app, invocation);
  if (command.starts_with("casement:image.") || command.starts_with("casement:menu.") ||
      command.starts_with("casement:tray.") || command.starts_with("casement:resources.")) {
    run_handle_command(app, invocation);
    return true;
  }
  if (command == dc::window_show) {
    // The page's own window, brought forward as a person clicking the tray icon would.
    auto target = app.window(invocation.window_label);
    if (!target) {
      responder.reject("the window has closed");
      return true;
    }
    auto shown = target->show();
    // Focus is tried only once the window is shown, and `shown` then holds whichever step failed,
    // so one test answers for both.
    if (shown)
      shown = target->set_focus();
    if (shown) {
      responder.resolve(nullptr);
    } else {
      responder.reject(shown.error().message);
    }
    return true;
  }
  DesktopPlatform* platform = app.desktop_platform();
  if (!platform) {
    responder.reject("`" + command + "` is not available on this platform");
    return true;
  }
  // The commands below that act on one window use the label of the page that sent them; a page
  // cannot name another window. Only the webview list goes through all of them.
  const std::string& label = invocation.window_label;
  // Holds references to locals, so it serves only results that are ready at once. Callbacks that
  // may run later copy the responder instead.
  auto answer_void = [&](const std::expected<void, Error>& done) {
    if (done) {
      responder.resolve(nullptr);
    } else {
      responder.reject(done.error().message);
    }
  };

  if (command == dc::path_folder) {
    auto name = string_argument(invocation, "folder");
    if (!name) {
      responder.reject(name.error().message);
      return true;
    }
    auto folder = folder_named(*name);
    if (!folder) {
      responder.reject(
          argument_error(command, "folder", "expected one of data, config, cache, log, downloads"));
      return true;
    }
    auto path = platform->user_folder(*folder);
    if (path) {
      responder.resolve(path->string());
    } else {
      responder.reject("the " + *name + " folder is unknown: " + path.error().message);
    }
  } else if (command == dc::window_facts) {
    auto facts = platform->window_facts(label);
    if (facts) {
      responder.resolve(window_json(*facts));
    } else {
      responder.reject(facts.error().message);
    }
  } else if (command == dc::window_toggle_maximize) {
    answer_void(platform->toggle_maximize(label));
  } else if (command == dc::webview_list) {
    Json list = Json::array();
    for (const auto& webview : app.window_labels()) {
      // A window whose webview facts cannot be read is skipped, so the list may be shorter than
      // the labels, or empty, but the command still succeeds.
      if (auto facts = platform->webview_facts(webview)) {
        list.push_back(Json{{"label", facts->label},
                            {"position", position_json(facts->position)},
                            {"size", size_json(facts->size)}});
      }
    }
    responder.resolve(std::move(list));
  } else if (command == dc::webview_facts) {
    auto facts = platform->webview_facts(label);
    if (facts) {
      responder.resolve(Json{{"label", facts->label},
                             {"position", position_json(facts->position)},
                             {"size", size_json(facts->size)}});
    } else {
      responder.reject(facts.error().message);
    }
  } else if (command == dc::webview_toggle_devtools) {
    // A second condition beside the permission: even a page that was granted the command is
    // refused when the configuration has developer tools off.
    if (!app.spec().config.developer_tools) {
      responder.reject("the developer tools are only available in development builds");
      return true;
    }
    answer_void(platform->toggle_developer_tools(label));
  } else if (command == dc::dialog_open || command == dc::dialog_save) {
    auto dialog = file_dialog_argument(
        invocation, command == dc::dialog_open ? FileDialogMode::Open : FileDialogMode::Save);
    if (!dialog) {
      responder.reject(dialog.error());
      return true;
    }
    // Read before the dialog is moved into the call, and kept for the callback, which needs the
    // mode to shape its answer.
    const bool save = dialog->mode == FileDialogMode::Save;
    platform->choose_files(
        label, std::move(*dialog), [responder = invocation.responder, save](FileChoice choice) {
          if (!choice) {
            responder->reject("the file dialog failed: " + choice.error().message);
          } else if (!*choice || (*choice)->empty()) {
            // Cancelling and an empty choice both resolve with null, which also guarantees that
            // front() below has an element. Save then gives a single string, while Open gives a
            // list even for one file.
            responder->resolve(nullptr);
          } else if (save) {
            responder->resolve((*choice)->front());
          } else {
            responder->resolve(Json(**choice));
          }
        });
  } else if (command == dc::background_start_at_login ||
             command == dc::background_set_start_at_login) {
    run_start_at_login(*platform, invocation);
  } else if (command == dc::background_reset_close_choice) {
    answer_void(platform->forget_close_choice());
  } else if (command == dc::opener_reveal) {
    auto path = string_argument(invocation, "path");
    if (!path) {
      responder.reject(path.error().message);
      return true;
    }
    // A relative path would be looked up from the process's working directory, which the page does
    // not know.
    if (!path->starts_with('/')) {
      responder.reject(argument_error(command, "path", "expected an absolute path"));
      return true;
    }
    std::error_code error;
    std::filesystem::path item(path_ops::normalize(*path));
    // The error_code overload does not throw for file system errors; a path that cannot be
    // examined gives false and is reported like a missing one.
    if (!std::filesystem::exists(item, error)) {
      responder.reject("nothing to reveal at " + item.string());
      return true;
    }
    platform->reveal_item(
        std::move(item), [responder = invocation.responder](std::expected<void, Error> done) {
          if (done) {
            responder->resolve(nullptr);
          } else {
            responder->reject("could not reveal the item: " + done.error().message);
          }
        });
  }
  // A command added to the table without a branch would arrive here unanswered, and its page would
  // go on waiting.
  return true;
}

}  // namespace casement
