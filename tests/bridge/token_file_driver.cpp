// Stores one token record in the given data folder: exit 0 when the store reports success,
// 1 when it reports a failure. Run under the fault-injection library by the token file tests.
//   token_file_driver DATA_DIR ACCESS_TOKEN EXPIRES_AT

#include <cstdio>

#include "bridge/auth_store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: token_file_driver DATA_DIR ACCESS_TOKEN EXPIRES_AT\n");
    return 2;
  }
  auto store = zorvi::AuthStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 2;
  }
  auto stored = (*store)->store({argv[2], argv[3]});
  if (!stored) {
    std::fprintf(stderr, "store: %s\n", stored.error().message().c_str());
    return 1;
  }
  return 0;
}
