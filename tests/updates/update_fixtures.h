#pragma once
// Real parts for the update tests: a throwaway certificate authority and a loopback HTTPS
// server that only it vouches for, packages signed with the minisign tool, tar.gz packages
// written with libarchive, and a small installed copy to update.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace vantiro::testing {

namespace fs = std::filesystem;


// A certificate authority made for this run and a server certificate for 127.0.0.1.
struct TestCa {
  explicit TestCa(const fs::path& dir);
  fs::path ca_pem, server_pem, server_key;
};

// A loopback HTTPS server (cpp-httplib with OpenSSL) on 127.0.0.1, on the page server's
// recording core.
class HttpsServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
    bool trickle_forever = false;  // one byte every 100 ms, never ending
    // While set and true: white space at 1 KiB/s (faster than a client gives up on), then
    // the body. JSON allows the white space in front.
    std::function<bool()> hold;
  };
  using Hit = RecordingServer::Hit;
  explicit HttpsServer(const TestCa& ca);
  ~HttpsServer();
  int port() const { return core_.port(); }
  std::string url(const std::string& path) const;
  void route(const std::string& path, std::function<Reply()> reply);
  void route(const std::string& path, Reply reply);
  std::vector<Hit> hits(const std::string& path) const;
  std::optional<Hit> wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  RecordingServer core_;
};

// The committed test-only key pair and a second key pair made for this run.
fs::path test_public_key();
fs::path test_secret_key();
struct OtherKey {
  explicit OtherKey(const fs::path& dir);
  fs::path pub, key;
};

// The minisign tool's signature file for `file` (prehashed unless legacy).
std::string minisign_sign(const fs::path& file, const fs::path& secret_key, bool legacy = false,
                          const std::string& trusted_comment = "vantiro test release");
std::string base64(const std::string& bytes);
// The Base64 text of the committed public key file, as the settings hold it.
std::string configured_pubkey();

// A tar.gz package written with libarchive.
struct PackageEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice } kind = Kind::File;
  std::string path;
  std::string content;  // files; the target of links
  unsigned mode = 0644;
};
std::string make_targz(const std::vector<PackageEntry>& entries);
// The entries of a well-formed package of the installed layout carrying `version`, its
// executable a script printing it.
std::vector<PackageEntry> layout_entries(const std::string& version);

// An installed copy under `root` as `cmake --install` lays it out (a small stand-in: the
// executable is a script), and every file of a tree with its content, to see it unchanged.
void make_installed_copy(const fs::path& root, const std::string& version);
std::map<std::string, std::string> tree(const fs::path& root);

// The manifest JSON of a release.
std::string manifest_json(const std::string& version, const std::optional<std::string>& notes,
                          const std::string& url, const std::string& signature_file_text);

}  // namespace vantiro::testing
