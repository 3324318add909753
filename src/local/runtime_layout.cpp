/*
 * Lays out the local runtime's paths under the resource folder and checks the engine file against
 * the build's SHA-256. find_local_runtime only confirms that the engine and the server program
 * exist. check_engine_digest streams the file through an OpenSSL digest context and compares
 * lower-case hex. check_engine_digest_once caches the first answer in function statics.
 */
#include "local/runtime_layout.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

#ifdef VANTIRO_ENGINE_DIGEST_HEADER
#include "engine_digest.h"
#endif

namespace vantiro::local {

namespace fs = std::filesystem;

std::optional<LocalRuntimePaths> find_local_runtime(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  const fs::path base = *resource_dir / "local-runtime";
  LocalRuntimePaths paths{
      .mariadb = base / "mariadb",
      .engine = engine_program_path(*resource_dir),
      .app = base / "engine" / "app",
      .dashboard = base / "dashboard",
  };
  struct stat st;
  // ::stat follows symbolic links; if either program is missing, no paths are given.
  if (::stat(paths.engine.c_str(), &st) != 0) return std::nullopt;
  if (::stat(mariadb_tool_path(paths.mariadb, "mariadbd").c_str(), &st) != 0) return std::nullopt;
  return paths;
}

fs::path engine_program_path(const fs::path& resource_dir) {
  return resource_dir / "local-runtime" / "engine" / "vantiro-engine";
}

fs::path mariadb_tool_path(const fs::path& mariadb_dir, std::string_view tool) {
  return mariadb_dir / "bin" / tool;
}

std::string_view expected_engine_digest() { return VANTIRO_ENGINE_SHA256; }

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each byte becomes two digits, high nibble first; for example, 0xA5 becomes "a5".
std::string hex_lower(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

Status check_engine_digest(const fs::path& engine, std::string_view expected) {
  auto file = open_file(engine, O_RDONLY);
  if (!file) {
    return fail("the engine is missing (" + file.error() +
                ") \xE2\x80\x94 please reinstall Vantiro");
  }
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  // The deleter frees the context on every return path, including each early failure.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("the SHA-256 digest is not available");
  }
  for (;;) {
    ssize_t n = ::read(file->get(), buffer.get(), kChunk);
    if (n < 0) {
      // A read cut short by a signal is retried and does not count as an error.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return fail("the SHA-256 digest is not available");
  }
  const std::string computed = hex_lower(digest, length);
  // A 32-byte SHA-256 digest gives 64 digits, so an expected text of any other length can never
  // match.
  if (computed.size() != 64 || computed != expected) return fail(std::string(kEngineChangedText));
  return {};
}

Status check_engine_digest_once(const fs::path& engine, std::string_view expected) {
  static std::once_flag once;
  static Status answer;
  // A failed first check is cached too, so later calls answer that same error without reading the
  // file again.
  std::call_once(once, [&] { answer = check_engine_digest(engine, expected); });
  return answer;
}

}  // namespace vantiro::local
