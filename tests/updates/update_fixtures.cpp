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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "vantiro-update-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TestCa::TestCa(const fs::path& dir) {
  ca_pem = dir / "ca.pem";
  server_pem = dir / "server.pem";
  server_key = dir / "server.key";
  const std::string d = dir.string();
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1\n");
  std::string cmd =
      "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Vantiro Update Test CA' 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' 2>/dev/null && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile server.ext 2>/dev/null";
  if (run(cmd) != 0) throw std::runtime_error("openssl could not make the test certificates");
}

struct HttpsServer::Impl {
  explicit Impl(const TestCa& ca) : server(ca.server_pem.c_str(), ca.server_key.c_str()) {}
  httplib::SSLServer server;
  std::thread thread;
  mutable std::mutex mutex;  // guards routes and hits
  std::map<std::string, std::function<Reply()>> routes;
  std::vector<Hit> hits;
};

HttpsServer::HttpsServer(const TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    std::function<Reply()> route;
    {
      std::lock_guard lock(impl->mutex);
      impl->hits.push_back(Hit{req.path, req.get_header_value("User-Agent")});
      auto it = impl->routes.find(req.path);
      if (it != impl->routes.end()) route = it->second;
    }
    if (!route) {
      res.status = 404;
      return;
    }
    Reply reply = route();
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.trickle_forever) {
      // Not a type the server compresses, so every byte leaves at once.
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("{", 1);
      });
      return;
    }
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
    res.set_content(reply.body, reply.content_type);
  });
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the HTTPS test server could not bind");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpsServer::~HttpsServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::route(const std::string& path, std::function<Reply()> reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

void HttpsServer::route(const std::string& path, Reply reply) {
  route(path, [reply] { return reply; });
}

std::vector<HttpsServer::Hit> HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Hit> out;
  for (const auto& h : impl_->hits) {
    if (h.path == path) out.push_back(h);
  }
  return out;
}

std::optional<HttpsServer::Hit> HttpsServer::wait_for(const std::string& path, size_t n,
                                                      std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto h = hits(path);
    if (h.size() >= n) return h[n - 1];
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path test_public_key() { return fs::path(VANTIRO_SOURCE_DIR) / "tests/fixtures/update/test-only-update.pub"; }
fs::path test_secret_key() { return fs::path(VANTIRO_SOURCE_DIR) / "tests/fixtures/update/test-only-update.key"; }

OtherKey::OtherKey(const fs::path& dir) : pub(dir / "other.pub"), key(dir / "other.key") {
  if (run("minisign -G -W -f -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null 2>&1") != 0) {
    throw std::runtime_error("minisign could not make a key pair");
  }
}

std::string minisign_sign(const fs::path& file, const fs::path& secret_key, bool legacy,
                          const std::string& trusted_comment) {
  fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_key.string() + "' -m '" +
                    file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "' </dev/null >/dev/null 2>&1";
  if (run(cmd) != 0) throw std::runtime_error("minisign could not sign " + file.string());
  return read_file(sig);
}

std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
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

std::string configured_pubkey() { return base64(read_file(test_public_key())); }

namespace {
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
    if (e.kind == PackageEntry::Kind::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<PackageEntry> layout_entries(const std::string& version) {
  using K = PackageEntry::Kind;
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
      write_file(root / e.path, e.content);
      fs::permissions(root / e.path, static_cast<fs::perms>(e.mode));
    }
  }
  write_file(root / "share/vantiro/resources/only-in-old.txt", "old\n");
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

std::string manifest_json(const std::string& version, const std::optional<std::string>& notes,
                          const std::string& url, const std::string& signature_file_text) {
  nlohmann::json j;
  j["version"] = version;
  if (notes) j["notes"] = *notes;
  j["pub_date"] = "2026-12-16T09:00:00Z";
  j["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", base64(signature_file_text)}};
  j["platforms"]["darwin-aarch64"] = {{"url", "https://127.0.0.1:9/other.tar.gz"}, {"signature", base64("x")}};
  return j.dump();
}

}  // namespace vantiro::testing
