#pragma once

#include <string_view>

// The bridge script resource, embedded at build time from resources/bridge.js.
namespace zorvi::injected::resources {

std::string_view bridge_js();

}  // namespace zorvi::injected::resources
