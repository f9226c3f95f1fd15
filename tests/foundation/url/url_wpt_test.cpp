// Every case of the web-platform-tests URL parsing data, all fields, failures included.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/url/url.hpp"

namespace {

using zorvi::url::Url;

// With exceptions off, a missing or malformed file gives a discarded value, which is not an array,
// so the caller's first assertion reports it.
nlohmann::json load_cases() {
  std::ifstream file(ZORVI_URLTESTDATA);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

TEST(UrlWpt, EveryCasePasses) {
  const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read " << ZORVI_URLTESTDATA;
  int checked = 0;
  for (const auto& test : cases) {
    if (!test.is_object()) {
      continue;  // comments
    }
    // Counted before the failure branch, so cases that expect rejection count towards the minimum
    // at the end.
    ++checked;
    const std::string input = test.at("input").get<std::string>();
    // Dumped as JSON so that control characters and spaces in the input stay visible in a failure
    // message.
    std::string context = "input: " + nlohmann::json(input).dump();
    std::optional<Url> base;
    // A base that is null or absent means the input is parsed on its own.
    if (test.contains("base") && test.at("base").is_string()) {
      context += " base: " + test.at("base").dump();
      auto parsed_base = Url::parse(test.at("base").get<std::string>());
      // Bases are expected to be valid even in failure cases; a rejected one ends the whole test.
      ASSERT_TRUE(parsed_base) << context << ": base rejected: " << parsed_base.error().message;
      base = *parsed_base;
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
      EXPECT_FALSE(url) << context << " parsed as " << (url ? url->href() : "");
      continue;
    }
    // Recorded without stopping, so one run lists all the inputs that wrongly fail to parse.
    if (!url) {
      ADD_FAILURE() << context << " failed: " << url.error().message;
      continue;
    }
    const std::pair<const char*, std::string> fields[] = {
        {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
        {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},         {"origin", url->origin()},
    };
    for (const auto& [name, actual] : fields) {
      if (!test.contains(name)) {
        continue;  // some cases leave origin out
      }
      EXPECT_EQ(actual, test.at(name).get<std::string>()) << context << " field " << name;
    }
    // The serialization is a fixed point: parsing the href gives the same href.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << context << " href " << url->href() << " does not parse again";
    EXPECT_EQ(again->href(), url->href()) << context;
  }
  // Guards against a truncated data file, with which the loop would pass after checking little or
  // nothing.
  EXPECT_GT(checked, 800);
}

}  // namespace
