/*
 * Hashes a string with OpenSSL's SHA-256 and returns the digest as lowercase hex, two characters
 * per byte with the high nibble first.
 */
#include "local_test_util.h"

#include <openssl/evp.h>
#include <stdlib.h>

namespace vantiro::local::testing {

namespace fs = std::filesystem;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // For SHA-256, n is 32, so the result is 64 characters long.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

}  // namespace vantiro::local::testing
