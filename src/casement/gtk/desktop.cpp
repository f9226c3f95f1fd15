/*
 * Carries out an application's desktop requests with GTK, GLib and WebKit: folders, window facts,
 * file choosers, showing an item in its folder, decoding images, the tray icon and starting at
 * login. Requests that name a window look it up by label through open_window(); a closed window is
 * an error, except for the file chooser, which then opens without a parent. Simple queries return
 * their result directly, while choosers and reveals keep their callback in a heap object until the
 * answer comes. Apart from user_folder(), the requests assert that they run on the UI thread.
 */
#include "casement/gtk/desktop.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "casement/core/path_ops.hpp"
#include "casement/gtk/gtk_runtime.hpp"
#include "casement/gtk/tray.hpp"
#include "casement/gtk/ui_thread.hpp"
#include "foundation/log.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace casement::gtk {

namespace {

// Where the surface's top-left corner is on the screen. X11 tells; Wayland keeps it to the
// compositor, and so does any other display server GTK may run on.
std::optional<Position> screen_position(GdkSurface* surface) {
#ifdef GDK_WINDOWING_X11
  // Checked at run time as well, since a build with X11 support can still be running on Wayland.
  if (surface && GDK_IS_X11_SURFACE(surface)) {
    ::Display* display = GDK_SURFACE_XDISPLAY(surface);
    ::Window child = 0;
    int x = 0, y = 0;
    // Translates the surface's own (0, 0) into root window coordinates. It reports failure when
    // the two are on different screens, and then no position is given.
    if (XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
                              0, 0, &x, &y, &child)) {
      return Position{x, y};
    }
  }
#else
  (void)surface;
#endif
  return std::nullopt;
}

// Save is tested first, as in choose_files(), so `directory` and `multiple` have no say in a Save
// dialog's title.
const char* default_title(const FileDialog& dialog) {
  if (dialog.mode == FileDialogMode::Save)
    return "Save File";
  if (dialog.directory)
    return dialog.multiple ? "Open Folders" : "Open Folder";
  return dialog.multiple ? "Open Files" : "Open File";
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Starts the chooser where the dialog asks: a folder, a file to select, or for Save a folder
// and a proposed name.
void place_chooser(GtkFileChooser* chooser, const FileDialog& dialog) {
  std::string folder;
  std::string name = dialog.default_name;
  std::string file;
  // An existing folder is opened as it is, and Save keeps `default_name`. For any other path the
  // mode decides: with /tmp/out/report.pdf, Save opens /tmp/out and proposes report.pdf in place
  // of `default_name`, while Open selects that file.
  if (!dialog.default_path.empty()) {
    if (is_folder(dialog.default_path)) {
      folder = dialog.default_path;
    } else if (dialog.mode == FileDialogMode::Save) {
      folder = path_ops::dirname(dialog.default_path);
      name = path_ops::basename(dialog.default_path);
    } else {
      file = dialog.default_path;
    }
  }
  if (!folder.empty()) {
    auto gfile = GRef<GFile>::adopt(g_file_new_for_path(folder.c_str()));
    // The error is not asked for: a folder that cannot be set leaves the chooser at its own
    // starting place, and the dialog still opens.
    gtk_file_chooser_set_current_folder(chooser, gfile.get(), nullptr);
  }
  if (!file.empty()) {
    auto gfile = GRef<GFile>::adopt(g_file_new_for_path(file.c_str()));
    gtk_file_chooser_set_file(chooser, gfile.get(), nullptr);
  }
  // GTK accepts a proposed name only for the save action, hence the test of the mode.
  if (dialog.mode == FileDialogMode::Save && !name.empty())
    gtk_file_chooser_set_current_name(chooser, name.c_str());
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    auto gfilter = GRef<GtkFileFilter>::adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(gfilter.get(), filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // "*" has to be a pattern, because a suffix is taken literally after a dot. Suffixes also
      // match without regard to case, so "png" lets photo.PNG through.
      if (extension == "*") {
        gtk_file_filter_add_pattern(gfilter.get(), "*");
      } else {
        gtk_file_filter_add_suffix(gfilter.get(), extension.c_str());
      }
    }
    // The chooser takes its own reference, so the filter outlives `gfilter`.
    gtk_file_chooser_add_filter(chooser, gfilter.get());
  }
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  auto files = GRef<GListModel>::adopt(gtk_file_chooser_get_files(chooser));
  const guint count = files ? g_list_model_get_n_items(files.get()) : 0;
  for (guint i = 0; i < count; ++i) {
    auto file = GRef<GFile>::adopt(G_FILE(g_list_model_get_item(files.get(), i)));
    // A file with no local path, such as one on some remote mounts, gives null and is left out.
    // The list can therefore be shorter than the selection, or empty.
    if (char* path = g_file_get_path(file.get())) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

// One open file chooser: the page's callback, and the development answer when one was given.
struct Chooser {
  // Emptied by the first response, which is how later ones are told apart.
  std::function<void(FileChoice)> done;
  // When set, an accepted dialog returns this path and the chooser's own selection is not read.
  std::optional<std::string> development_path;
};

}  // namespace

std::expected<std::filesystem::path, Error> GtkDesktop::user_folder(UserFolder folder) const {
  const std::string& identifier = m_runtime.spec().config.identifier;
  switch (folder) {
    // The application's folders end in its identifier, which keeps applications apart under the
    // shared base. The paths are only put together here; nothing is created. Downloads is the
    // person's own folder and gets no identifier.
    case UserFolder::Data:
      return std::filesystem::path(g_get_user_data_dir()) / identifier;
    case UserFolder::Config:
      return std::filesystem::path(g_get_user_config_dir()) / identifier;
    case UserFolder::Cache:
      return std::filesystem::path(g_get_user_cache_dir()) / identifier;
    case UserFolder::Log:
      // The XDG state folder is where logs belong: kept across launches, not worth a backup.
      return std::filesystem::path(g_get_user_state_dir()) / identifier / "logs";
    case UserFolder::Downloads:
      // Null when the desktop has no Downloads folder configured; the usual place under the home
      // folder is used then.
      if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return std::filesystem::path(downloads);
      return std::filesystem::path(g_get_home_dir()) / "Downloads";
  }
  return std::unexpected(Error{ErrorKind::Invalid, "no such folder"});
}

std::expected<std::shared_ptr<WebWindow>, Error> GtkDesktop::open_window(
    std::string_view label) const {
  // An unknown label and a window whose GtkWindow is gone give the same error, so callers use
  // gtk_window() without a null test. The cast is unchecked and relies on the runtime keeping
  // WebWindow objects under its labels. The shared pointer keeps the object alive while the caller
  // works with it.
  auto window = std::static_pointer_cast<WebWindow>(m_runtime.window(label));
  if (!window || !window->gtk_window())
    return std::unexpected(Error{ErrorKind::Closed, "the window has closed"});
  return window;
}

std::expected<WindowFacts, Error> GtkDesktop::window_facts(std::string_view label) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto window = open_window(label);
  if (!window)
    return std::unexpected(window.error());
  GtkWindow* gtk_window = (*window)->gtk_window();
  GtkWidget* widget = GTK_WIDGET(gtk_window);
  WindowFacts facts;
  const char* title = gtk_window_get_title(gtk_window);
  facts.title = title ? title : "";
  // Widget sizes are in GTK's logical units and are 0 until the window has been laid out.
  facts.outer_size = {gtk_widget_get_width(widget), gtk_widget_get_height(widget)};
  if (GtkWidget* child = gtk_window_get_child(gtk_window))
    facts.inner_size = {gtk_widget_get_width(child), gtk_widget_get_height(child)};
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtk_window));
  facts.position = screen_position(surface);
  facts.maximized = gtk_window_is_maximized(gtk_window);
  facts.fullscreen = gtk_window_is_fullscreen(gtk_window);
  facts.focused = gtk_window_is_active(gtk_window);
  facts.visible = gtk_widget_get_visible(widget);
  // GTK's window has no query for this, so it is read from the surface's state. Before the window
  // is realised there is no surface, and the field keeps its default.
  if (surface && GDK_IS_TOPLEVEL(surface)) {
    facts.minimized =
        (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  }
  return facts;
}

std::expected<void, Error> GtkDesktop::toggle_maximize(std::string_view label) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto window = open_window(label);
  if (!window)
    return std::unexpected(window.error());
  GtkWindow* gtk_window = (*window)->gtk_window();
  // Both calls are requests that the window manager answers later, so a second toggle made at once
  // may still see the old state.
  if (gtk_window_is_maximized(gtk_window)) {
    gtk_window_unmaximize(gtk_window);
  } else {
    gtk_window_maximize(gtk_window);
  }
  return {};
}

std::expected<WebviewFacts, Error> GtkDesktop::webview_facts(std::string_view label) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto window = open_window(label);
  if (!window)
    return std::unexpected(window.error());
  GtkWidget* view = GTK_WIDGET((*window)->view());
  WebviewFacts facts{std::string(label), {}, {}};
  graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  graphene_point_t inside;
  // Maps the view's top-left corner into the window's coordinates, so this position is relative to
  // the window and not to the screen. Fractions are cut off: a view 46.5 units down reports 46. If
  // the mapping fails, the position keeps its initial value.
  if (gtk_widget_compute_point(view, GTK_WIDGET((*window)->gtk_window()), &origin, &inside))
    facts.position = {static_cast<int>(inside.x), static_cast<int>(inside.y)};
  facts.size = {gtk_widget_get_width(view), gtk_widget_get_height(view)};
  return facts;
}

std::expected<void, Error> GtkDesktop::toggle_developer_tools(std::string_view label) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto window = open_window(label);
  if (!window)
    return std::unexpected(window.error());
  WebKitWebInspector* inspector = webkit_web_view_get_inspector((*window)->view());
  // The inspector has a view of its own only while it is open.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

void GtkDesktop::choose_files(std::string_view window_label, FileDialog dialog,
                              std::function<void(FileChoice)> done) {
  CASEMENT_ASSERT_UI(m_runtime);
  // Stays null when the window has closed; the dialog is then shown without a parent and `done`
  // still gets its answer.
  GtkWindow* parent = nullptr;
  if (auto window = open_window(window_label))
    parent = (*window)->gtk_window();
  const bool save = dialog.mode == FileDialogMode::Save;
  const GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = dialog.title.empty() ? default_title(dialog) : dialog.title;
  // GtkFileDialog, which would go through the desktop portal, arrives with GTK 4.10; this is
  // the chooser GTK 4.8 has.
  GtkWidget* widget =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(widget);
  // Save has one target, so `multiple` counts only when opening.
  gtk_file_chooser_set_select_multiple(chooser, !save && dialog.multiple);
  add_filters(chooser, dialog.filters);
  place_chooser(chooser, dialog);

  // Owned by the "response" handler connected below: its destroy notify deletes this when the
  // handler goes away with the dialog, even if no response ever came.
  auto* state = new Chooser{std::move(done), std::nullopt};
  if (auto answer = m_answers.take_for_file_dialog()) {
    // An absolute path such as /tmp/a.txt accepts the dialog with that path; any other answer
    // cancels it.
    if (answer->starts_with('/')) {
      state->development_path = *answer;
      zorvi::log::line("[casement] development answer to \"", title,
                       "\": ", zorvi::log::escaped(*answer));
    } else {
      zorvi::log::line("[casement] development answer to \"", title,
                       "\": ", zorvi::log::escaped(*answer), " (cancels)");
    }
    // Given once the dialog has been on screen for a moment, as a person would.
    const int response = state->development_path ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
    // Holds a reference to the dialog, because a person may close it before the timer fires. The
    // widget can then still be asked whether it is visible, and no second response is sent. The
    // timer's destroy notify deletes this object.
    struct Pending {
      GRef<GtkWidget> dialog;
      int response;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 500,
        +[](gpointer data) -> gboolean {
          auto& pending = *static_cast<Pending*>(data);
          if (gtk_widget_get_visible(pending.dialog.get()))
            gtk_dialog_response(GTK_DIALOG(pending.dialog.get()), pending.response);
          return G_SOURCE_REMOVE;
        },
        new Pending{GRef<GtkWidget>::ref(widget), response},
        [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
        auto& chooser = *static_cast<Chooser*>(data);
        // Taken out before anything else, so that a further response finds it empty and the
        // callback runs at most once.
        auto respond = std::exchange(chooser.done, nullptr);
        if (!respond)
          return;
        // Stays without a value unless the dialog was accepted, which tells a cancel apart from an
        // accepted but empty list.
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          paths = chooser.development_path ? std::vector<std::string>{*chooser.development_path}
                                           : chosen_paths(GTK_FILE_CHOOSER(shown));
        }
        // The paths are read before this, while the chooser still has its selection. The dialog is
        // gone before the callback runs, so a callback that opens another dialog does not stack it
        // on this one.
        gtk_window_destroy(GTK_WINDOW(shown));
        try {
          // Called from GLib's C code, which an exception must not unwind through, so a failure
          // ends in the log.
          respond(std::move(paths));
        } catch (const std::exception& failure) {
          zorvi::log::line("[casement] file dialog callback failed: ", failure.what());
        }
      }),
      state, [](gpointer data, GClosure*) { delete static_cast<Chooser*>(data); },
      G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(widget));
}

namespace {

// Lives on the heap while the file manager is asked and passes as a raw pointer to the reply
// callback. finish_reveal() is the one place that frees it.
struct Reveal {
  std::filesystem::path item;
  std::function<void(std::expected<void, Error>)> done;
};

// Opens the folder holding the item with the folder's default application.
std::expected<void, Error> open_parent_folder(const std::filesystem::path& item) {
  g_autoptr(GError) error = nullptr;
  // Needs an absolute path; for a relative one GLib returns null with an error, which becomes the
  // result.
  g_autofree char* uri = g_filename_to_uri(item.parent_path().c_str(), nullptr, &error);
  if (!uri || !g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return std::unexpected(Error{ErrorKind::Platform, error ? error->message : "no folder"});
  return {};
}

// Takes ownership of `reveal`, so it is called once for each and the pointer is dead afterwards.
// Callers may still pass a result worked out from `reveal->item`, since arguments are evaluated
// before the body runs.
void finish_reveal(Reveal* reveal, std::expected<void, Error> result) {
  std::unique_ptr<Reveal> owned(reveal);
  try {
    owned->done(std::move(result));
  } catch (const std::exception& failure) {
    zorvi::log::line("[casement] reveal callback failed: ", failure.what());
  }
}

}  // namespace

void GtkDesktop::reveal_item(std::filesystem::path item,
                             std::function<void(std::expected<void, Error>)> done) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto* reveal = new Reveal{std::move(item), std::move(done)};
  g_autoptr(GError) error = nullptr;
  g_autofree char* uri = g_filename_to_uri(reveal->item.c_str(), nullptr, &error);
  // Skipped when the path gave no URI, so that one test of `bus` covers both failures.
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (!bus) {
    zorvi::log::line("[casement] no session bus to reveal an item: ",
                     zorvi::log::escaped(error ? error->message : "unknown"));
    // On this path `done` runs before reveal_item() returns; otherwise it runs later from the main
    // loop. Callers have to cope with both.
    finish_reveal(reveal, open_parent_folder(reveal->item));
    return;
  }
  // `^as` reads a C array up to its null entry, so the closing null is required. The strings are
  // copied into the variant, which lets `uri` be freed when this function returns.
  const char* uris[] = {uri, nullptr};
  // The wait is limited to 10000 ms. A file manager that does not answer in that time gives an
  // error like any other failure, and the folder is opened instead.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* reveal = static_cast<Reveal*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer) {
          finish_reveal(reveal, {});
          return;
        }
        // No file manager owns the name (or it failed): the folder itself still shows the item.
        zorvi::log::line("[casement] the file manager did not show the item (",
                         zorvi::log::escaped(error->message), "); opening its folder");
        finish_reveal(reveal, open_parent_folder(reveal->item));
      },
      reveal);
  // The pending call holds its own reference to the connection, so this one can be dropped before
  // the reply arrives.
  g_object_unref(bus);
}

std::expected<ImagePixels, Error> GtkDesktop::decode_image(std::string_view bytes) {
  CASEMENT_ASSERT_UI(m_runtime);
  // Copies the bytes, so `bytes` need only stay valid for the length of this call.
  auto data = GRef<GBytes>::adopt(g_bytes_new(bytes.data(), bytes.size()));
  g_autoptr(GError) error = nullptr;
  auto texture = GRef<GdkTexture>::adopt(gdk_texture_new_from_bytes(data.get(), &error));
  if (!texture)
    return std::unexpected(Error{ErrorKind::Invalid, error ? error->message : "unknown format"});
  ImagePixels pixels;
  pixels.width = gdk_texture_get_width(texture.get());
  pixels.height = gdk_texture_get_height(texture.get());
  // Checked before the pixel buffers are allocated. At 4096 by 4096 each of the two takes 4096 *
  // 4096 * 4 bytes, or 64 MiB.
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > 4096 || pixels.height > 4096)
    return std::unexpected(Error{ErrorKind::Invalid, "the image has no usable size"});
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * 4;
  std::string native(stride * pixels.height, '\0');
  // Cairo's ARGB32: one native-endian 32-bit word a pixel, premultiplied.
  gdk_texture_download(texture.get(), reinterpret_cast<guchar*>(native.data()), stride);
  pixels.argb.resize(native.size());
  // Turns each premultiplied word into four bytes in the order alpha, red, green, blue with the
  // colours at full strength. The word 0x80400000 has alpha 128 and red 64; 64 * 255 / 128 is 127,
  // so the bytes are 80 7f 00 00 in hexadecimal. Reading whole words and shifting gives the same
  // order on little- and big-endian machines.
  for (std::size_t i = 0; i < native.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, native.data() + i, 4);
    const std::uint32_t alpha = word >> 24;
    auto channel = [&](int shift) -> char {
      const std::uint32_t value = (word >> shift) & 0xff;
      // A fully transparent pixel would divide by zero, so its colours become 0. The cap at 255
      // covers a colour stored larger than its alpha, which would not fit in a byte.
      return static_cast<char>(alpha == 0 ? 0 : std::min<std::uint32_t>(255, value * 255 / alpha));
    };
    pixels.argb[i] = static_cast<char>(alpha);
    pixels.argb[i + 1] = channel(16);
    pixels.argb[i + 2] = channel(8);
    pixels.argb[i + 3] = channel(0);
  }
  return pixels;
}

void GtkDesktop::create_tray_icon(const TrayState& state, TrayEvents events,
                                  std::function<void(TrayIconResult)> done) {
  CASEMENT_ASSERT_UI(m_runtime);
  // Nothing is returned from here; whether the icon could be made is told through `done`.
  create_status_notifier_item(m_runtime.spec().config.identifier, state, std::move(events),
                              std::move(done));
}

StartAtLogin& GtkDesktop::start_at_login() {
  // Built on first use and then kept, so the query and the change below work on the same object.
  if (!m_start_at_login) {
    const auto& config = m_runtime.spec().config;
    // The background settings are passed as a function and so are fetched from the runtime when
    // needed, not when this is built. Capturing `this` holds because the object is a member and
    // does not outlive its owner.
    m_start_at_login = std::make_unique<StartAtLogin>(
        StartAtLogin::Place{.sandboxed = in_flatpak_sandbox(),
                            .config_home = g_get_user_config_dir(),
                            .identifier = config.identifier,
                            .product_name = config.product_name},
        [this]() -> BackgroundSettings& { return m_runtime.background().settings(); });
  }
  return *m_start_at_login;
}

std::expected<bool, Error> GtkDesktop::starts_at_login() {
  CASEMENT_ASSERT_UI(m_runtime);
  return start_at_login().enabled();
}

void GtkDesktop::set_start_at_login(bool enabled,
                                    std::function<void(std::expected<void, Error>)> done) {
  CASEMENT_ASSERT_UI(m_runtime);
  // The outcome goes to `done`, so a caller should not take the return of this method as success.
  start_at_login().set(enabled, std::move(done));
}

// The remembered answer lives with the rest of background mode (background.cpp).
std::expected<void, Error> GtkDesktop::forget_close_choice() {
  CASEMENT_ASSERT_UI(m_runtime);
  // The result is logged and also returned, so the caller can still show a failure to the person.
  auto forgotten = m_runtime.background().settings().forget_keep_running();
  if (forgotten) {
    zorvi::log::line("[casement] the background answer is forgotten; the next close asks again");
  } else {
    zorvi::log::line("[casement] the background answer was not forgotten: ",
                     forgotten.error().message);
  }
  return forgotten;
}

}  // namespace casement::gtk
