#pragma once

// The application builder: scripts, handlers and services are collected here, then built with
// the static configuration into an application for the platform backend that is linked in.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "casement/core/app_handle.hpp"
#include "casement/core/config.hpp"

namespace casement {

// Takes a page invocation or not; an invocation that is not taken is refused as an unknown
// command. A taken invocation must be answered exactly once, now or later, through its responder.
using Dispatcher = std::function<bool(AppHandle&, Invocation&)>;
// Called on the UI thread for every page-load event of every webview, with the page URL.
using PageLoadHandler = std::function<void(AppHandle&, Window&, const std::string& url, LoadEvent)>;
// Called once on the UI thread when the event loop is ready and the configured windows exist.
using SetupStep = std::function<std::expected<void, Error>(AppHandle&)>;
// Called on the task pool when a second launch hands its arguments over.
using SingleInstanceCallback =
    std::function<void(AppHandle&, std::vector<std::string> argv, std::string cwd)>;
// Initialises a named plugin while the application is built; an error fails the build.
using PluginInit = std::function<std::expected<void, Error>(AppHandle&)>;

enum class LinkHandling { Disabled, Enabled };

struct OpenerOptions {
  // With link handling, a left click (no Meta, no Alt, not default-prevented) on an http, https,
  // mailto or tel link whose target is "_blank", or made with Ctrl or Shift, opens externally.
  LinkHandling link_handling = LinkHandling::Disabled;
  // Replaces the system's default handler (embedders, tests); called on the UI thread with a
  // URL that has already passed the scheme rule.
  std::function<std::expected<void, Error>(const std::string& url)> launcher;
};

enum class ServiceKind { SingleInstance, DeepLink, Dialog, Opener, Process, Updater, Plugin };

struct ServiceEntry {
  ServiceKind kind;
  std::string name;
  SingleInstanceCallback on_second_launch;
  OpenerOptions opener;
  std::shared_ptr<Updater> updater;
  PluginInit plugin_init;
};

// Everything the builder collected plus the configuration: what a backend builds from.
struct AppSpec {
  AppConfig config;
  std::vector<std::string> init_scripts;
  Dispatcher dispatcher;
  PageLoadHandler page_load_handler;
  SetupStep setup;
  std::vector<ServiceEntry> services;
};

// A built application, ready to run its event loop.
class AppRunner {
 public:
  virtual ~AppRunner() = default;
  // Runs the event loop until it ends; returns the process exit code.
  virtual int run(int argc, char** argv) = 0;
};

class Builder {
 public:
  // Appended after the host IPC object, in order; each runs at document start in the top frame
  // of app-origin pages, as the body of its own function.
  Builder& append_init_script(std::string script);
  Builder& set_dispatcher(Dispatcher dispatcher);
  Builder& set_page_load_handler(PageLoadHandler handler);
  Builder& set_setup(SetupStep setup);

  Builder& add_single_instance(SingleInstanceCallback callback);
  Builder& add_deep_link();
  Builder& add_dialog();
  Builder& add_opener(OpenerOptions options = {});
  Builder& add_process();
  Builder& add_updater(std::shared_ptr<Updater> updater = nullptr);
  Builder& add_plugin(std::string name, PluginInit init = {});

  // Checks the configuration against what was registered. The message of every error names
  // the runtime.
  std::expected<AppSpec, Error> into_spec(AppConfig config) &&;

  // Builds the application for the linked platform backend (defined by that backend's library).
  std::expected<std::unique_ptr<AppRunner>, Error> build(AppConfig config) &&;

 private:
  Builder& add_service(ServiceEntry entry);

  AppSpec m_spec;
};

namespace platform {
// Defined by the platform backend library (casement_gtk on Linux).
std::expected<std::unique_ptr<AppRunner>, Error> create_application(AppSpec spec);
}  // namespace platform

}  // namespace casement
