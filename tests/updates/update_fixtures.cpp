#include "update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace vantiro::testing {

TestCa::TestCa(const fs::path& dir) {
  ca_pem = dir / "ca.pem";
  server_pem = dir / "server.pem";
  server_key = dir / "server.key";
  const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  write_text(ext,
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key.string(), "-out", ca_pem.string(), "-days", "2", "-subj", "/CN=Vantiro Update Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", ca_key.string(),
       "-CAcreateserial", "-out", server_pem.string(), "-days", "2", "-extfile", ext.string()},
  };
  for (const auto& step : steps) {
    // The first failing step throws, and files from earlier steps stay in dir.
    if (run_command(step).status != 0) throw std::runtime_error("openssl could not make the test certificates");
  }
}

namespace {

// Answers a request the way `reply` says: whole, one byte every 100 ms for ever, or white
// space while held and then the body.
void answer(const HttpsServer::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // Each call of this provider waits 100 ms and writes a single "{" without ever calling done, so
  // the body never ends and only a client-side limit stops the download.
  if (reply.trickle_forever) {
    // Not a type the server compresses, so every byte leaves at once.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("{", 1);
    });
    return;
  }
  // The reply is copied into the provider so it outlives this call; while hold() is true, each
  // call sends 256 spaces every 250 ms, keeping the response alive with white space before the
  // body. Once hold() turns false, the whole body goes out and done() ends the stream;
  // reply.content_type is not used on this path.
  if (reply.hold) {
    res.set_chunked_content_provider("application/octet-stream", [reply](size_t, httplib::DataSink& sink) {
      if (reply.hold()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return sink.write(std::string(256, ' ').data(), 256);
      }
      if (!sink.write(reply.body.data(), reply.body.size())) return false;
      sink.done();
      return true;
    });
    return;
  }
  // Only a plain reply uses reply.content_type.
  res.set_content(reply.body, reply.content_type);
}

}  // namespace

// The SSL server loads the files written by TestCa, so ca must already be built; the handler given
// to core_ sets status 404.
HttpsServer::HttpsServer(const TestCa& ca)
    : core_(std::make_unique<httplib::SSLServer>(ca.server_pem.c_str(), ca.server_key.c_str()), "127.0.0.1",
            [](const httplib::Request&, httplib::Response& res) { res.status = 404; }) {}

HttpsServer::~HttpsServer() = default;

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

// The reply function is called anew for each request, so a route can change its answer per hit;
// ManualCheck's route does this with a counter, holding only the first request.
void HttpsServer::route(const std::string& path, std::function<Reply()> reply) {
  core_.handle(path, [reply = std::move(reply)](const httplib::Request&, httplib::Response& res) { answer(reply(), res); });
}

// Every hit gets a copy of the same fixed reply.
void HttpsServer::route(const std::string& path, Reply reply) {
  route(path, [reply] { return reply; });
}

std::vector<HttpsServer::Hit> HttpsServer::hits(const std::string& path) const { return core_.hits(path); }

std::optional<HttpsServer::Hit> HttpsServer::wait_for(const std::string& path, size_t n,
                                                      std::chrono::milliseconds limit) const {
  return core_.wait_for(path, n, limit);
}

fs::path test_public_key() { return fs::path(VANTIRO_SOURCE_DIR) / "tests/fixtures/update/test-only-update.pub"; }
fs::path test_secret_key() { return fs::path(VANTIRO_SOURCE_DIR) / "tests/fixtures/update/test-only-update.key"; }

OtherKey::OtherKey(const fs::path& dir) : pub(dir / "other.pub"), key(dir / "other.key") {
  // -W makes the secret key without a password, and -f overwrites an existing pair at these paths.
  if (run_command({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", key.string()}).status != 0) {
    throw std::runtime_error("minisign could not make a key pair");
  }
}

std::string minisign_sign(const fs::path& file, const fs::path& secret_key, bool legacy,
                          const std::string& trusted_comment) {
  fs::path sig = file.string() + ".minisig";
  // The old .minisig is removed first, so the text read back below can only come from this
  // signing.
  fs::remove(sig);
  std::vector<std::string> argv = {"minisign", "-S"};
  // -l asks minisign for its legacy signature format; -t sets the trusted comment.
  if (legacy) argv.push_back("-l");
  argv.insert(argv.end(), {"-s", secret_key.string(), "-m", file.string(), "-x", sig.string(), "-t", trusted_comment});
  if (run_command(argv).status != 0) throw std::runtime_error("minisign could not sign " + file.string());
  return read_text(sig);
}

std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // For "abcd", the loop turns "abc" into four characters and stops at i = 3; one byte is left, so
  // it adds two characters and "==", giving 8 in all. Two leftover bytes add three characters and
  // one "=".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = uint8_t(bytes[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The whole text of the public key file is encoded, not just its key line.
std::string configured_pubkey() { return base64(read_text(test_public_key())); }

namespace {
// libarchive calls this with each finished block, which is appended to the string passed as client
// data; returning length reports that every byte was taken.
la_ssize_t collect(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}
}  // namespace

std::string make_targz(const std::vector<PackageEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // 1 stops libarchive from padding the last block, so the output ends where the compressed data
  // ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, collect, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1797400000, 0);
    switch (e.kind) {
      case PackageEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case PackageEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case PackageEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is written as a regular-file header that carries a link target from content;
      // no data follows, because only File entries write data below.
      case PackageEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
    }
    archive_write_header(a, entry);
    // The size set above equals content.size(), so the header agrees with the bytes written here.
    if (e.kind == PackageEntry::Kind::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<PackageEntry> layout_entries(const std::string& version) {
  using K = PackageEntry::Kind;
  // The executable is a shell script that prints the version, and each file carries the version,
  // so any piece of a copy shows which release it came from.
  return {
      {K::Dir, "bin", "", 0755},
      {K::File, "bin/vantiro", "#!/bin/sh\necho " + version + "\n", 0755},
      {K::Dir, "share", "", 0755},
      {K::Dir, "share/vantiro", "", 0755},
      {K::Dir, "share/vantiro/resources", "", 0755},
      {K::File, "share/vantiro/version", version + "\n", 0644},
      {K::File, "share/vantiro/resources/version.txt", version + "\n", 0644},
      {K::File, "share/applications/com.norvale.vantiro.desktop", "[Desktop Entry]\nName=Vantiro " + version + "\n", 0644},
      {K::File, "share/icons/hicolor/32x32/apps/com.norvale.vantiro.png", "png " + version, 0644},
  };
}

void make_installed_copy(const fs::path& root, const std::string& version) {
  for (const auto& e : layout_entries(version)) {
    if (e.kind == PackageEntry::Kind::Dir) {
      fs::create_directories(root / e.path);
    } else {
      write_text(root / e.path, e.content);
      fs::permissions(root / e.path, static_cast<fs::perms>(e.mode));
    }
  }
  // This file is not in layout_entries, so a test can tell whether files from the old tree outlive
  // an install.
  write_text(root / "share/vantiro/resources/only-in-old.txt", "old\n");
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Keys are paths relative to root; directories get a trailing "/" and an empty value, and
  // symlinks are recorded as "-> target" without being followed, because is_symlink is checked
  // first.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

std::string manifest_json(const std::string& version, const std::optional<std::string>& notes,
                          const std::string& url, const std::string& signature_file_text) {
  nlohmann::json j;
  j["version"] = version;
  // A nullopt notes argument leaves the "notes" key out entirely, which differs from an empty
  // string.
  if (notes) j["notes"] = *notes;
  j["pub_date"] = "2026-12-16T09:00:00Z";
  // The signature field holds the base64 of the whole signature file text; the second platform has
  // a placeholder URL and signature.
  j["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", base64(signature_file_text)}};
  j["platforms"]["darwin-aarch64"] = {{"url", "https://127.0.0.1:9/other.tar.gz"}, {"signature", base64("x")}};
  return j.dump();
}

}  // namespace vantiro::testing
