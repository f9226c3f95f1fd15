#pragma once

// Casement: the shell's desktop webview application framework. This header is the part of its
// interface that application modules use at run time. It names no platform type: the GTK
// backend (and later a Cocoa one) implements it, and the headless backend records every
// operation for unit tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "casement/core/body_stream.hpp"
#include "casement/core/config.hpp"
#include "casement/core/error.hpp"
#include "casement/core/services.hpp"

namespace casement {

using Json = nlohmann::json;

class AppLink;  // casement/core/app_link.hpp

enum class LoadEvent { Started, Finished };

// A labelled window with its webview. Every operation may be called from any thread: the work
// is carried to the UI thread and not awaited. Operations on a window that has closed fail.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // The URL of the page the webview currently shows.
  virtual std::string url() const = 0;

  // Evaluates a script in the top frame of the current page without waiting for its result.
  virtual std::expected<void, Error> eval(std::string script) = 0;
  virtual std::expected<void, Error> navigate(std::string url) = 0;
  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> set_focus() = 0;
  // Posts a close request; the window goes away on the UI thread.
  virtual std::expected<void, Error> close() = 0;
};

// Answers one page invocation exactly once, from any thread. Later answers are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  // Resolves with a value that is already serialized JSON text, sparing large answers a
  // round trip through a Json tree.
  virtual void resolve_json_text(std::string json_text) = 0;
  virtual void reject(std::string message) = 0;
  // Hands a large byte body to the page beside the answer instead of inside it: the page
  // fetches it once, as raw bytes, from the returned URL, while it may still arrive. Empty
  // when this responder's page cannot take bodies that way. Any thread.
  virtual std::optional<std::string> offer_body(std::shared_ptr<BodyStream> body) {
    (void)body;
    return std::nullopt;
  }
  // The body the calling page sends beside its call on the channel scheme under `id`, as it
  // arrives; the first to ask gets it, later asks get null, as do responders whose page cannot
  // send bodies that way. Any thread.
  virtual std::shared_ptr<BodyStream> request_body(std::string_view id) {
    (void)id;
    return nullptr;
  }
  // Whether the document that made the call is gone (replaced or closed): nobody waits for
  // the answer any more, so work still running for it can stop. Any thread.
  virtual bool page_gone() const { return false; }
};

// The page-side host IPC object is `window.__CASEMENT_IPC__`; its `invoke(command, args)` returns
// a promise that resolves with the answer's JSON value or rejects with the message string.
inline constexpr std::string_view host_ipc_global = "__CASEMENT_IPC__";

// The page API object, `window.__CASEMENT_DESKTOP__`: the desktop operations as frozen objects
// of promise-returning functions, whose rejections are Error objects. Only the top-frame
// documents of the app origin in windows that an access rule names get it.
inline constexpr std::string_view desktop_api_global = "__CASEMENT_DESKTOP__";

// One call of the page's invoke(command, args).
struct Invocation {
  std::string command;
  Json args = Json::object();  // the argument object as the page passed it
  std::string window_label;    // the window whose page made the call
  std::string page_url;        // the URL of that page's top frame
  std::shared_ptr<Responder> responder;
};

// The runtime's own message for an argument that is missing or cannot be read; `reason` is the
// JSON reader's message.
std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view reason);

// The value of a named argument, or the runtime's argument error when it is absent.
std::expected<const Json*, Error> argument(const Invocation& invocation, std::string_view name);
// A named argument that must be a string.
std::expected<std::string, Error> string_argument(const Invocation& invocation,
                                                  std::string_view name);

using ListenerId = std::uint64_t;

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// The application handle. It outlives every window and every task; all members are callable
// from any thread unless they say otherwise.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window with this label, or null when there is none (never created, or closed).
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Sends an application event to native listeners (called on the emitting thread, before emit
  // returns) and to the page listeners of every webview that shows an app-origin page.
  virtual void emit(std::string event, Json payload) = 0;
  virtual ListenerId listen(std::string event, std::function<void(const Json&)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Runs the function on the UI thread, after the current UI work.
  virtual void run_on_ui(std::function<void()> work) = 0;
  // Runs the function on the task pool.
  virtual void spawn(std::function<void()> work) = 0;
  // The application's link for work that may finish after the application has gone; the same
  // link for every call.
  virtual std::shared_ptr<AppLink> link() = 0;

  virtual const AppInfo& info() const = 0;

  // Creates a window with its webview. On the UI thread it is created at once; from another
  // thread the call waits until the UI thread has created it. Fails when the label is taken.
  virtual std::expected<std::shared_ptr<Window>, Error> create_window(WindowConfig config) = 0;

  // The per-user local data folder of the application, where the backend's platform keeps it
  // (on Linux $XDG_DATA_HOME/<identifier>). It may not exist yet.
  virtual std::expected<std::filesystem::path, Error> app_local_data_dir() const = 0;

  // Registered services, null when the builder did not register them.
  virtual DeepLink* deep_link() = 0;
  virtual DialogService* dialog() = 0;
  virtual Opener* opener() = 0;
  virtual Process* process() = 0;
  virtual std::shared_ptr<Updater> updater() = 0;
  // Names of the registered services and plugins, in registration order.
  virtual std::vector<std::string> services() const = 0;

  // Whether the main window's current document holds a tray icon that is shown: closing the
  // window then leaves a way back. UI thread.
  virtual bool has_tray_icon() const { return false; }
};

}  // namespace casement
