/*
 * Feeds verify_minisign with keys and signatures that the minisign tool makes while the test runs,
 * first intact and then altered or mismatched. Each row of one table holds the key, signature,
 * data and expected outcome, and a single loop runs them, so a new situation needs only a new row.
 * Messages are matched by their start, because the base64 ones go on with further detail.
 */
#include "app_updates/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/base64.hpp"
#include "update_fixtures.hpp"

namespace zorvi::app_updates {
namespace {

using namespace std::string_literals;
using testing::MinisignKey;
using testing::ScratchDir;

// The .minisig file with its trusted comment replaced, the global signature left as it was.
std::string with_trusted_comment(const std::string& signature, std::string_view comment) {
  std::string file = base64::decode(signature).value();
  // The search starts at the first line break because the first line, "untrusted comment: ",
  // contains the same words and would match first. `end` stops before the line break, so the file
  // keeps its lines.
  std::size_t start = file.find("trusted comment: ", file.find('\n'));
  std::size_t end = file.find('\n', start);
  file.replace(start, end - start, "trusted comment: " + std::string(comment));
  return base64::encode(file);
}

TEST(Minisign, SignaturesMadeByTheMinisignTool) {
  ScratchDir scratch;
  MinisignKey key(scratch.path() / "ours");
  MinisignKey foreign(scratch.path() / "foreign");
  // The s suffix keeps the zero byte; read as a plain C string, the literal would end after
  // "package bytes ".
  const std::string package = "package bytes \x00\x01\x02 and more"s + std::string(70000, 'z');
  std::string flipped = package;
  flipped[5] ^= 0x01;

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    const char* error;  // null: verifies; otherwise the start of the message
  };
  // The last row cuts the comment line off the key file and encodes the rest, which shows that a
  // key has to be passed as the whole file.
  const Case cases[] = {
      {"pre-hashed signature", key.public_key(), key.sign(package), package, nullptr},
      {"legacy signature", key.public_key(), key.sign(package, true), package, nullptr},
      {"signature with white space around it", " " + key.public_key() + "\n",
       "\n" + key.sign(package) + " \n", package, nullptr},
      {"one flipped byte", key.public_key(), key.sign(package), flipped,
       "The signature verification failed"},
      {"one flipped byte, legacy", key.public_key(), key.sign(package, true), flipped,
       "The signature verification failed"},
      {"signed by a foreign key", key.public_key(), foreign.sign(package), package,
       "The signature was created with a different key than the one provided"},
      {"signature not base64", key.public_key(), "not base64!", package,
       "The signature could not be decoded as base64: "},
      {"edited trusted comment", key.public_key(),
       with_trusted_comment(key.sign(package), "zorvi 9.9.9"), package,
       "The trusted comment of the signature could not be verified"},
      {"a .minisig that is not one", key.public_key(), base64::encode("hello\nworld\n"), package,
       "The signature is not a valid minisign signature"},
      {"public key not base64", "????", key.sign(package), package,
       "The public key could not be decoded as base64: "},
      {"public key is the bare key line",
       base64::encode(
           testing::read_bytes(key.pub()).substr(testing::read_bytes(key.pub()).find('\n') + 1)),
       key.sign(package), package, "The public key is not a valid minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisign(c.key, c.signature, c.data);
    if (!c.error) {
      EXPECT_TRUE(verified) << verified.error().message;
      continue;
    }
    // ASSERT leaves the test here, because error() must not be read from a result that holds a
    // value.
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().message.starts_with(c.error)) << verified.error().message;
  }
}

}  // namespace
}  // namespace zorvi::app_updates
