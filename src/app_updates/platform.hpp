#pragma once

// What this build is, in the words of the update service: the values of the endpoint
// placeholders and the keys of a manifest's "platforms" object.

#include <string>
#include <string_view>
#include <vector>

namespace zorvi::app_updates {

// The bundle we ship and replace on Linux: the relocatable tree of the .tar.gz package.
inline constexpr std::string_view linux_bundle_type = "tarball";

struct PlatformValues {
  std::string current_version;  // already URL-encoded
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// The processor this program was built for: "x86_64", "aarch64", "i686", "armv7", "riscv64".
std::string_view build_arch();

// The values of this build, for the given version text.
PlatformValues this_platform(std::string_view current_version);

// Replaces, in this order, every "%7B%7Bcurrent_version%7D%7D", "%7B%7Btarget%7D%7D",
// "%7B%7Barch%7D%7D", "%7B%7Bbundle_type%7D%7D", then the same four in braces.
std::string substitute_placeholders(std::string_view endpoint, const PlatformValues& values);

// The "platforms" keys tried in order: TARGET-ARCH-BUNDLE_TYPE, then TARGET-ARCH.
std::vector<std::string> platform_keys(const PlatformValues& values);

}  // namespace zorvi::app_updates
