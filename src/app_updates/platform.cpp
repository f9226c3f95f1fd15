/*
 * Describes this build to the update service: the architecture is fixed by the compiler's target
 * macros, and the same PlatformValues fill the endpoint placeholders and form the manifest keys,
 * so that the request and the lookup in its answer can agree.
 */
#include "app_updates/platform.hpp"

#include "app_updates/version.hpp"

namespace zorvi::app_updates {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains `from` is not
  // replaced again and the loop ends. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown processor: add its update-service name"
#endif
}

PlatformValues this_platform(std::string_view current_version) {
  return PlatformValues{url_encoded_version(current_version), "linux", std::string(build_arch()),
                        std::string(linux_bundle_type)};
}

std::string substitute_placeholders(std::string_view endpoint, const PlatformValues& values) {
  std::string text(endpoint);
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", values.current_version);
  replace_all(text, "%7B%7Btarget%7D%7D", values.target);
  replace_all(text, "%7B%7Barch%7D%7D", values.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", values.bundle_type);
  replace_all(text, "{{current_version}}", values.current_version);
  replace_all(text, "{{target}}", values.target);
  replace_all(text, "{{arch}}", values.arch);
  replace_all(text, "{{bundle_type}}", values.bundle_type);
  return text;
}

std::vector<std::string> platform_keys(const PlatformValues& values) {
  // For linux, x86_64 and tarball this gives "linux-x86_64-tarball", then the more general
  // "linux-x86_64".
  return {values.target + '-' + values.arch + '-' + values.bundle_type,
          values.target + '-' + values.arch};
}

}  // namespace zorvi::app_updates
