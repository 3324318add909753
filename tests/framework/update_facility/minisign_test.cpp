// minisign verification against signatures made by the minisign tool itself.

#include <gtest/gtest.h>

#include <string>

#include "framework/update_facility/minisign.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& sig, size_t n, const std::string& line) {
  // Splitting on newlines and rejoining puts a newline after every line, including the last.
  // lines.at throws std::out_of_range if the signature has fewer than n + 1 lines.
  std::vector<std::string> lines;
  std::stringstream ss(sig);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  lines.at(n) = line;
  std::string out;
  for (const auto& x : lines) out += x + "\n";
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() / "package.tar.gz";
    write_text(file, content);
    // The key comes from configured_pubkey, which the first test shows is the key file in Base64.
    auto k = fw::parse_minisign_key(configured_pubkey());
    ASSERT_TRUE(k) << k.error();
    key = *k;
  }
  TempDir dir;
  fs::path file;
  // The two-argument constructor keeps the embedded NUL, so the 21 + 5000 bytes are checked as raw
  // data, not as a C string.
  std::string content = std::string("a package\0with bytes\n", 21) + std::string(5000, 'x');
  fw::MinisignKey key;
};

TEST_F(Minisign, TheConfiguredKeyIsTheKeyFileInBase64) {
  auto from_file = fw::parse_minisign_key(read_text(test_public_key()));
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->id, key.id);
  EXPECT_EQ(from_file->public_key, key.public_key);
  // Each of these three inputs must be refused.
  for (const char* bad : {"", "not a key", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKeHh4Cg=="}) {
    EXPECT_FALSE(fw::parse_minisign_key(bad)) << bad;
  }
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  for (bool legacy : {false, true}) {
    std::string sig = minisign_sign(file, test_secret_key(), legacy);
    auto parsed = fw::parse_minisign_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    // prehashed is true exactly for the signatures made without `legacy`.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "vantiro test release");
    auto ok = fw::verify_minisign(key, sig, bytes_of(content));
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
  }
}

TEST_F(Minisign, RefusesEveryAlteration) {
  OtherKey other(dir.path());
  const std::string good = minisign_sign(file, test_secret_key());
  const std::string legacy = minisign_sign(file, test_secret_key(), true);
  const std::string by_other = minisign_sign(file, other.key);
  std::string tampered = content;
  // Flipping the lowest bit of byte 3 is enough to change the package.
  tampered[3] ^= 1;

  // Another key's signature with this key's id in front: the id matches, the signature not.
  auto other_sig = fw::parse_minisign_signature(by_other);
  ASSERT_TRUE(other_sig);
  std::string disguised;
  {
    std::string raw = std::string("ED") + std::string(reinterpret_cast<const char*>(key.id.data()), 8) +
                      std::string(reinterpret_cast<const char*>(other_sig->signature.data()), 64);
    disguised = with_line(by_other, 1, base64(raw));
  }

  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    const char* error;
  } cases[] = {
      {"tampered package", good, tampered, "The package signature does not match the package."},
      {"tampered package, legacy", legacy, tampered, "The package signature does not match the package."},
      {"another key", by_other, content, "The package was signed with a key that this copy does not trust."},
      {"another key under this key's id", disguised, content, "The package signature does not match the package."},
      {"edited trusted comment", with_line(good, 2, "trusted comment: vantiro test release, edited"), content,
       "The package signature's trusted comment does not match its signature."},
      {"garbage", "garbage\n", content, "The package signature is not a minisign signature."},
      {"empty", "", content, "The package signature is not a minisign signature."},
      {"broken signature line", with_line(good, 1, "RUT!!!"), content,
       "The package signature is not a minisign signature."},
  };
  for (const auto& c : cases) {
    // The error is compared exactly, so each kind of alteration must give its own sentence.
    auto ok = fw::verify_minisign(key, c.sig, bytes_of(c.data));
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vantiro::testing
