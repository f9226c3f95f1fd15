// A bare window of the shell's runtime: the same window configuration and page, the same
// runtime services, but no bridge script, no commands and no shared state. The benchmark
// compares the shell's start-up time and memory with it.
#include <cstdio>
#include <cstdlib>

#include "casement/core/builder.hpp"
#include "foundation/log.hpp"
#include "shell/shell_config.hpp"

int main(int argc, char** argv) {
  casement::Builder builder;
  builder.set_dispatcher([](casement::AppHandle&, casement::Invocation&) { return false; })
      .set_page_load_handler([](casement::AppHandle&, casement::Window&, const std::string& url,
                                casement::LoadEvent event) {
        if (event == casement::LoadEvent::Started)
          zorvi::log::line("[bare] page committed ", url);
      })
      .add_deep_link()
      .add_dialog()
      .add_opener({.link_handling = casement::LinkHandling::Enabled})
      .add_process();
  auto config = zorvi::shell_config_from_build();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  auto application = std::move(builder).build(zorvi::shell_app_config(*config));
  if (!application) {
    std::fprintf(stderr, "cannot build the bare window: %s\n", application.error().message.c_str());
    return EXIT_FAILURE;
  }
  return (*application)->run(argc, argv);
}
