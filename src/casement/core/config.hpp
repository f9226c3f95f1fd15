#pragma once

// The static configuration an application hands to the runtime when it is built.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/client_texts.hpp"
#include "foundation/url/url.hpp"

namespace casement {

// Which frame a navigation changes, as far as the backend knows when it asks.
enum class NavigationFrame { Top, Sub, Unknown };

// What started a navigation.
enum class NavigationType { LinkClicked, FormSubmitted, BackForward, Reload, Other };

// One step of a navigation of the window's webview.
struct Navigation {
  std::string url;  // where this step goes
  // Where the navigation started: `url` unless server redirects led here; empty for a redirect
  // step whose start the backend does not know.
  std::string chain_start;
  NavigationFrame frame = NavigationFrame::Unknown;
  NavigationType type = NavigationType::Other;
  bool redirect = false;        // this step follows a server redirect
  bool user_activated = false;  // a person started it (a click, a key press)
  bool by_application = false;  // the application loaded it (its start page, navigate(), reloads)
  // Asked again about a navigation already allowed, now that the backend knows it changes the
  // top frame.
  bool again = false;
  // A URL of one of the application's deep-link schemes, as the runtime's scheme rule decides:
  // it never loads as a page, whatever the handler answers.
  bool deep_link = false;
};

// Called on the UI thread before a navigation of the window's webview; returning false cancels
// it. Every navigation is asked about when it starts and at each server redirect. A backend
// that cannot tell the frame then (WebKitGTK) asks with NavigationFrame::Unknown, and asks again
// (`again`, NavigationFrame::Top) once it knows that the navigation replaces the top page, before
// the page changes. URLs of the application's deep-link schemes (AppConfig::deep_link_schemes)
// never load as pages whatever the handler answers; they are asked once, with their frame, when
// WebKit names the frame that receives the runtime's own answer to them.
using NavigationHandler = std::function<bool(const Navigation& navigation)>;

struct Size {
  int width = 0;
  int height = 0;
};

enum class Visibility { Shown, Hidden };

struct WindowConfig {
  std::string label;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  bool centered = false;
  bool resizable = true;
  bool focused = true;
  Visibility visibility = Visibility::Shown;
  std::string url;
  NavigationHandler on_navigation;  // optional
  // Optional. Called on the UI thread once the window has gone, however it was closed (by the
  // application, by the user, or as the application ends).
  std::function<void()> on_closed;
  // The window is the application's desktop client: its own error page with automatic retries
  // when the page cannot load, recovery when the web process dies, downloads saved to the
  // Downloads folder, its size, maximised state and zoom remembered in the data folder, and the
  // usual keyboard shortcuts (reload, quit, zoom, find).
  bool desktop_client = false;
};

// Grants page-side runtime operations to pages in the named windows whose URL matches one of
// the patterns. A pattern is a URL in which `*` matches any run of characters. Windows that a
// rule names also get the page API object (see desktop_api_global).
//
// Permissions are operation sets or single operations; casement/core/operation_sets.hpp lists
// them ("core:default", "dialog:default", "opener:default", "process:default",
// "updater:default", "background:default"; "core:app", "core:window", "dialog:save", ...).
struct AccessRule {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> urls;
  std::vector<std::string> permissions;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  // Reverse-domain identifier; names the application on the session bus and its data folder.
  std::string identifier;
  // How the application was installed, as the page API reports it ("deb", "bundle", ...).
  std::string bundle_type;
  // The only origin (scheme://host[:port], parsed) whose top-frame pages get the host IPC object
  // and the appended init scripts, and whose pages may invoke commands. A URL with more than an
  // origin (a path other than "/", a query, a fragment, credentials) is refused by the builder.
  zorvi::url::Url app_origin;
  std::vector<WindowConfig> windows;
  std::vector<AccessRule> access_rules;
  // The words of desktop client windows' own pages. Empty (no app_name): ClientTexts::named with
  // the product name.
  ClientTexts client_texts;
  // Schemes (without ":") whose URLs among the process arguments are deep links. Webviews never
  // load their URLs as pages (see NavigationHandler).
  std::vector<std::string> deep_link_schemes;
  // Development builds only: a CA file and the development server's certificate. When both are
  // set the webviews trust that certificate for 127.0.0.1 and localhost once it verifies against
  // the CA. Empty in release builds, which trust the system roots alone.
  std::string dev_trusted_ca_file;
  std::string dev_server_certificate_file;
  // Development builds only, for tests that run the real shell: button labels that answer the
  // next message dialogs in turn, once each is on screen. A label that the dialog does not
  // have leaves it to a person. A file dialog takes the next answer too: an absolute path is
  // the file chosen, anything else cancels. Empty in release builds.
  std::vector<std::string> dev_dialog_answers;
  // Development builds only: the web inspector in every webview.
  bool developer_tools = false;
  // Development builds only, for tests of background mode before a tray icon exists: the main
  // window is taken to hold a visible tray icon, so that closing it asks to keep running.
  bool dev_pretend_tray_icon = false;
  // The folder of the runtime's web-process module, which hands large response bodies to pages
  // in large pieces. Empty: the installed one, beside the executable. Without the module those
  // bodies still arrive, through the channel scheme.
  std::string web_process_module_dir;
  // The folder of packaged files a page may make images of by name (tray icons). Empty: none.
  std::string resource_dir;
};

}  // namespace casement
