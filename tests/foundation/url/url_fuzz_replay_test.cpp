// Replays the fuzzer's seed corpus through the same round-trip property in the normal suite.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/url_property.hpp"

namespace {

TEST(UrlFuzzCorpus, EverySeedKeepsItsHrefOnReparse) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZORVI_URL_FUZZ_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream data;
    data << file.rdbuf();
    ++seeds;
    auto violation = zorvi::url::fuzz::check_round_trip(data.str());
    EXPECT_FALSE(violation) << entry.path().filename() << ": " << violation.value_or("");
  }
  EXPECT_GE(seeds, 20);
}

}  // namespace
