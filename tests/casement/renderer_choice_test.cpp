// The renderer chosen from the environment and the GPU render nodes the machine offers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "casement/core/renderer_choice.hpp"

namespace casement {
namespace {

// Passes choose_renderer a GSK_RENDERER value and a list of render nodes, then checks the variable
// to set, the web acceleration flag and a fragment of the description. Both inputs are arguments,
// so cases with and without a GPU run on the same machine.
struct Case {
  const char* name;
  std::optional<std::string> gsk_renderer;
  std::vector<std::string> render_nodes;
  // None means the variable is left alone. Only a missing or empty variable together with no
  // render node leads to "cairo".
  std::optional<std::string> set_gsk_renderer;
  // Follows the render nodes and not the user's renderer: "cairo" with a node still gives true,
  // "gl" without one gives false.
  bool web_acceleration;
  const char* description_has;
};

TEST(ChooseRenderer, FollowsTheMachineAndKeepsTheUsersChoice) {
  const std::vector<Case> cases = {
      {"no GPU: cairo, no web acceleration", std::nullopt, {}, "cairo", false, "no usable GPU"},
      {"empty variable counts as unset", "", {}, "cairo", false, "renderer cairo"},
      {"GPU: GTK's default, web accelerated",
       std::nullopt,
       {"/dev/dri/renderD128"},
       std::nullopt,
       true,
       "/dev/dri/renderD128"},
      {"first of several nodes named",
       std::nullopt,
       {"/dev/dri/renderD128", "/dev/dri/renderD129"},
       std::nullopt,
       true,
       "renderD128"},
      {"user's renderer kept without a GPU", "gl", {}, std::nullopt, false, "renderer gl"},
      {"user's cairo kept with a GPU",
       "cairo",
       {"/dev/dri/renderD128"},
       std::nullopt,
       true,
       "GSK_RENDERER is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps an unset variable (none) apart from one set to an empty text. The view points into the
    // case's own string, which outlives the call.
    std::optional<std::string_view> env;
    if (c.gsk_renderer)
      env = *c.gsk_renderer;
    auto choice = choose_renderer(env, c.render_nodes);
    EXPECT_EQ(choice.set_gsk_renderer, c.set_gsk_renderer);
    EXPECT_EQ(choice.web_acceleration, c.web_acceleration);
    EXPECT_NE(choice.description.find(c.description_has), std::string::npos) << choice.description;
  }
}

}  // namespace
}  // namespace casement
