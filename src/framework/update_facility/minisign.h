#pragma once
// minisign signatures: Ed25519 over the file itself ("Ed") or over its BLAKE2b-512 digest
// ("ED", the prehashed form that minisign makes by default), with a trusted comment that a
// second Ed25519 signature covers.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantiro::fw {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Standard Base64 decoding into bytes of text; white space around the text is allowed.
Result<std::string> decode_base64_text(std::string_view base64);

// A public key: the text of a minisign public key file (its untrusted comment line is
// optional), or that text in Base64 as the settings hold it.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// The text of a minisign signature file (four lines).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies `data` against the signature text with the key: the key id must match, the
// signature must cover the data and the global signature the trusted comment.
Status verify_minisign(const MinisignKey& key, std::string_view signature_text, std::span<const uint8_t> data);

}  // namespace vantiro::fw
