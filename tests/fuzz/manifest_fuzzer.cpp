// Release manifests as an update endpoint answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_updates/manifest.hpp"

// Both results are ignored: an input counts as a finding only if reading it or selecting a package
// crashes. Rejected text never reaches the selection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvi::app_updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = read_manifest(text);
  if (!manifest)
    return 0;
  const std::vector<std::string> keys = {"linux-x86_64-tarball", "linux-x86_64"};
  (void)select_package(*manifest, keys);
  return 0;
}
