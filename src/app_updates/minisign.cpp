/*
 * Checks a minisign signature over a block of data in two steps, both with the same Ed25519 key.
 * verify_minisign decodes the key and signature texts into fixed-size structs, compares their key
 * ids, verifies the main signature over the data or its hash, and last verifies the global
 * signature that ties the trusted comment to it. Each stage returns on failure, so success means
 * that all of them passed. Both texts are base64 twice over: the whole file is encoded, and so are
 * the binary lines inside it.
 */
#include "app_updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app_updates/update_config.hpp"
#include "foundation/base64.hpp"

namespace zorvi::app_updates {
namespace {

constexpr std::size_t key_id_size = 8;
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, key_id_size> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, key_id_size> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The lines of a file, without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line,
  // while a blank line in the middle counts: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
  // Reads exactly N bytes whatever the length of `from`, so callers check the decoded size first.
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

std::expected<PublicKey, Error> read_public_key(std::string_view text) {
  auto file = base64::decode(trim_unicode_space(text));
  if (!file)
    return std::unexpected(
        Error{"The public key could not be decoded as base64: " + file.error().message});
  auto lines = lines_of(*file);
  const Error invalid{"The public key is not a valid minisign public key"};
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected(invalid);
  auto bytes = base64::decode(trim_unicode_space(lines[1]));
  // Two algorithm bytes, an 8-byte key id and a 32-byte key make 42 bytes; the exact size check
  // keeps the copies below within bounds.
  if (!bytes || bytes->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES ||
      !bytes->starts_with("Ed"))
    return std::unexpected(invalid);
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2));
  copy_into(key.key, std::string_view(*bytes).substr(2 + key_id_size));
  return key;
}

std::expected<Signature, Error> read_signature(std::string_view text) {
  auto file = base64::decode(trim_unicode_space(text));
  if (!file)
    return std::unexpected(
        Error{"The signature could not be decoded as base64: " + file.error().message});
  auto lines = lines_of(*file);
  const Error invalid{"The signature is not a valid minisign signature"};
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return std::unexpected(invalid);
  auto bytes = base64::decode(trim_unicode_space(lines[1]));
  if (!bytes || bytes->size() != 2 + key_id_size + crypto_sign_BYTES)
    return std::unexpected(invalid);
  Signature signature;
  // "ED" marks a signature over the BLAKE2b hash of the data, "Ed" one over the data itself.
  // verify_minisign chooses its message by this flag.
  if (bytes->starts_with("ED"))
    signature.prehashed = true;
  else if (!bytes->starts_with("Ed"))
    return std::unexpected(Error{"The signature uses an unknown algorithm"});
  copy_into(signature.key_id, std::string_view(*bytes).substr(2));
  copy_into(signature.signature, std::string_view(*bytes).substr(2 + key_id_size));
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64::decode(trim_unicode_space(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(invalid);
  copy_into(signature.global_signature, *global);
  return signature;
}

bool verify_detached(const std::array<unsigned char, crypto_sign_BYTES>& signature,
                     std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

}  // namespace

std::expected<void, Error> verify_minisign(std::string_view public_key, std::string_view signature,
                                           std::string_view data) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0)
    return std::unexpected(Error{"libsodium could not be initialised"});
  auto key = read_public_key(public_key);
  if (!key)
    return std::unexpected(key.error());
  auto sig = read_signature(signature);
  if (!sig)
    return std::unexpected(sig.error());
  // The id is only a label that lets the error tell a wrong key apart from altered data; the proof
  // of origin is the signature check below.
  if (sig->key_id != key->key_id)
    return std::unexpected(
        Error{"The signature was created with a different key than the one provided"});

  // Declared outside the branch because `data` is pointed at it there and is still read after the
  // branch ends.
  std::string signed_bytes;
  if (sig->prehashed) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    data = signed_bytes;
  }
  if (!verify_detached(sig->signature, data, *key))
    return std::unexpected(Error{"The signature verification failed"});

  // The global signature covers the signature and the trusted comment together.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()),
                             sig->signature.size());
  // The message is the 64 raw signature bytes followed directly by the comment without its prefix,
  // so a 10-byte comment gives 74 bytes.
  global_message += sig->trusted_comment;
  if (!verify_detached(sig->global_signature, global_message, *key))
    return std::unexpected(Error{"The trusted comment of the signature could not be verified"});
  return {};
}

}  // namespace zorvi::app_updates
