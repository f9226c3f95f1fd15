#pragma once

// The whole shell of the development build on the headless runtime, with a data home of its
// own for each test, so that the token file starts absent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "casement/headless/headless_app.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace zorvi::testing {

// The development build's configuration, assembled the way the shell assembles it.
inline const ShellConfig& development_config() {
  static const ShellConfig assembled = [] {
    auto built = shell_config_from_build();
    if (!built)
      ADD_FAILURE() << built.error();
    return built ? *built : ShellConfig{};
  }();
  return assembled;
}

class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data_home =
        std::filesystem::path(::testing::TempDir()) /
        ("shell_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(m_data_home);
    std::filesystem::create_directories(m_data_home);
    setenv("XDG_DATA_HOME", m_data_home.c_str(), 1);
  }

  // Builds the shell without starting it; `m_shell` is the shell object.
  std::expected<std::shared_ptr<casement::headless::HeadlessApp>, casement::Error> build_shell(
      const std::string& bridge_script = "/* bridge */", bool through_browser = false) {
    m_shell = Shell::create(development_config(), through_browser);
    return casement::headless::HeadlessApp::build(m_shell->builder(bridge_script),
                                                  m_shell->runtime_config());
  }

  // Builds and starts the shell on a fresh data folder.
  std::shared_ptr<casement::headless::HeadlessApp> start_shell(
      const std::string& bridge_script = "/* bridge */", bool through_browser = false) {
    std::filesystem::remove_all(data_dir());
    auto app = build_shell(bridge_script, through_browser);
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    auto started = (*app)->start();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    return *app;
  }

  std::filesystem::path data_dir() const { return m_data_home / development_config().identifier; }

  std::filesystem::path m_data_home;
  std::shared_ptr<Shell> m_shell;
};

}  // namespace zorvi::testing
