// Minisign public keys and signatures: the input is the key, the signature and the signed
// data, separated by NUL bytes.

#include <cstdint>
#include <string_view>

#include "app_updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next = [&rest] {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
  };
  const std::string_view key = next();
  const std::string_view signature = next();
  (void)zorvi::app_updates::verify_minisign(key, signature, rest);
  return 0;
}
