// A small Casement application for the single-instance test: it reports on standard output
// when it is ready, when a second launch hands over, and which deep links arrive. With
// --restart-marker=<file> it restarts itself once (creating the file) and then exits.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "casement/core/builder.hpp"
#include "foundation/log.hpp"

int main(int argc, char** argv) {
  static std::atomic<int> pending{2};  // the hand-over and its deep link
  auto done_one = [](casement::AppHandle& app) {
    if (--pending == 0)
      app.process()->exit(0);
  };
  casement::Builder builder;
  builder.add_single_instance(
      [done_one](casement::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        std::string line = "second launch:";
        for (const auto& arg : args)
          line += " " + arg;
        zorvi::log::line(line, " in ", cwd);
        auto main = app.window("main");
        if (main && main->show())
          zorvi::log::line("main shown");
        app.run_on_ui([&app, done_one] { done_one(app); });
      });
  builder.add_deep_link().add_process();
  std::string marker;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--restart-marker="))
      marker = arg.substr(17);
  }
  builder.set_setup(
      [done_one, marker](casement::AppHandle& app) -> std::expected<void, casement::Error> {
        if (!marker.empty()) {
          zorvi::log::line("ready");
          if (!std::filesystem::exists(marker)) {
            std::ofstream(marker) << "restarted\n";
            app.process()->restart();
          } else {
            zorvi::log::line("restarted");
            app.process()->exit(3);
          }
          return {};
        }
        app.deep_link()->on_open_urls([&app, done_one](const std::vector<std::string>& urls) {
          for (const auto& url : urls)
            zorvi::log::line("deep link: ", url);
          done_one(app);
        });
        zorvi::log::line("ready");
        return {};
      });
  casement::AppConfig config;
  config.product_name = "Casement Single";
  config.version = "1.0.0";
  config.identifier = "test.casement.single";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47831");
  config.deep_link_schemes = {"zorvi"};
  config.windows = {{.label = "main", .title = "Casement Single", .url = "about:blank"}};
  auto app = std::move(builder).build(config);
  if (!app) {
    zorvi::log::line(app.error().message);
    return 1;
  }
  return (*app)->run(argc, argv);
}
