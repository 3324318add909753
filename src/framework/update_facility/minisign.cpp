/*
 * Reads minisign public keys and signature files and verifies data against them with libsodium.
 * Both parsers split the text into trimmed lines, decode Base64 lines and check fixed binary
 * layouts: a two-byte algorithm tag, an 8-byte key id, then a 32-byte key or a 64-byte signature.
 * verify_minisign parses the signature and requires its key id to equal the key's. It then checks
 * the signature over the data, and the global signature over the signature bytes plus the trusted
 * comment.
 */
#include "framework/update_facility/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/fatal.h"

namespace vantiro::fw {

namespace {

// The static local runs sodium_init once, on the first call. Every later call only tests the
// stored outcome, and a failure ends the process.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised.");
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

Result<std::vector<uint8_t>> decode_base64(std::string_view text) {
  init_sodium();
  // For example, 8 Base64 characters decode to at most 6 bytes, and this buffer holds 9.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // A nonzero return, or an end pointer short of the text's end, means something other than Base64
  // and the listed white space was met. So a partial decode is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("The text is not Base64.");
  }
  out.resize(len);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<std::string> decode_base64_text(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  constexpr const char* bad = "The update public key is not a minisign public key.";
  if (text.size() > 4096) return fail(bad);
  // A key line must decode to exactly 42 bytes beginning "Ed": 2 tag bytes, 8 id bytes and 32 key
  // bytes.
  auto key_line = [](std::string_view line) -> std::optional<std::vector<uint8_t>> {
    auto raw = decode_base64(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    return std::move(*raw);
  };
  std::vector<std::string_view> lines = split_lines(text);
  // The settings hold the whole key file in Base64.
  std::string file;
  // A single line that is not itself a key line is taken as the Base64 of a whole key file and
  // split again. file must outlive lines, whose views point into it.
  if (lines.size() == 1 && !key_line(lines[0])) {
    auto decoded = decode_base64_text(lines[0]);
    if (!decoded) return fail(bad);
    file = std::move(*decoded);
    lines = split_lines(file);
  }
  // Two lines are accepted only when the first is the untrusted comment; after that exactly the
  // key line must remain.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail(bad);
  auto raw = key_line(lines[0]);
  if (!raw) return fail(bad);
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  constexpr const char* bad = "The package signature is not a minisign signature.";
  if (text.size() > 8192) return fail(bad);
  std::vector<std::string_view> lines = split_lines(text);
  // A signature file has exactly four lines: untrusted comment, signature, trusted comment and
  // global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return fail(bad);
  auto sig = decode_base64(lines[1]);
  // 74 bytes: 2 algorithm bytes, 8 key id bytes and 64 signature bytes.
  if (!sig || sig->size() != 74) return fail(bad);
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else {
    return fail("The package signature uses an algorithm that is not Ed25519.");
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // These comment bytes, after the prefix and with the line already trimmed, are what the global
  // signature must cover.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail(bad);
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Status verify_minisign(const MinisignKey& key, std::string_view signature_text, std::span<const uint8_t> data) {
  init_sodium();
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(sig.error());
  if (sig->key_id != key.id) return fail("The package was signed with a key that this copy does not trust.");

  int ok = -1;
  if (sig->prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    ok = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key.public_key.data());
  }
  if (ok != 0) return fail("The package signature does not match the package.");

  // Because the global signature covers the signature followed by the comment, a changed comment
  // fails even when the data matches.
  std::vector<uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0) {
    return fail("The package signature's trusted comment does not match its signature.");
  }
  return {};
}

}  // namespace vantiro::fw
