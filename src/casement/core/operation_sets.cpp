/*
 * Decides whether a granted permission covers a wanted operation, first by equal names, then by
 * searching the one set in a fixed table that bears the granted name.
 */
#include "casement/core/operation_sets.hpp"

#include <algorithm>
#include <array>

namespace casement {

namespace {

struct OperationSet {
  std::string_view name;
  std::array<std::string_view, 9> operations;  // unused places stay empty
};

constexpr std::array<OperationSet, 6> operation_sets = {{
    {"core:default",
     {"core:app", "core:event", "core:path", "core:window", "core:webview", "core:image",
      "core:menu", "core:tray", "core:resources"}},
    {"dialog:default", {"dialog:message", "dialog:open", "dialog:save"}},
    {"opener:default", {"opener:open-url", "opener:reveal"}},
    {"process:default", {"process:exit", "process:restart"}},
    {"updater:default",
     {"updater:check", "updater:download", "updater:install", "updater:download-and-install"}},
    // Start at login.
    {"background:default", {"background:start-at-login", "background:close-choice"}},
}};

}  // namespace

bool permission_grants(std::string_view granted, std::string_view wanted) {
  // Unused places in a set are empty strings, so without this test an empty wanted name would be
  // found in any set with fewer than nine operations.
  if (wanted.empty())
    return false;
  // A single operation granted by name passes here and needs no entry in the table.
  if (granted == wanted)
    return true;
  for (const auto& set : operation_sets) {
    if (set.name == granted)
      return std::find(set.operations.begin(), set.operations.end(), wanted) !=
             set.operations.end();
  }
  return false;
}

}  // namespace casement
