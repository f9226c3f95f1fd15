// libFuzzer target: parse, serialize, reparse; any change of the href is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "url_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto violation = zorvi::url::fuzz::check_round_trip(input)) {
    std::fprintf(stderr, "%s\n", violation->c_str());
    std::abort();
  }
  return 0;
}
