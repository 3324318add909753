#include "tally/sync_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/json_text.h"

namespace vantiro::tally {

namespace fs = std::filesystem;

std::string serialize_sync_config(const SyncConfig& config) {
  nlohmann::ordered_json record;
  record["token"] = config.token;
  record["server"] = config.server;
  record["port"] = config.port;
  // Texts that are not UTF-8 never get here (the page sends JSON).
  return compact_json(record);
}

Status write_sync_config(const fs::path& folder, const SyncConfig& config) {
  // The folder with its parents; the empty path is the working folder.
  if (!folder.empty()) {
    if (auto made = create_folders(folder); !made) return made;
  }
  // A temporary file of the former fixed name, left by an older version's failed save, goes
  // first (another user's stays; it is in nobody's way).
  ::unlink((folder / kSyncTempFileName).c_str());
  // Readable by its owner only, whatever the umask.
  auto written = write_file_atomic(folder / kSyncFileName, serialize_sync_config(config), 0600, IfExists::Replace,
                                   Umask::Ignored);
  if (!written) return fail("Could not save Tally sync on this PC: " + written.error());
  return {};
}

namespace {

// Whether the opened settings file is one that a launch resumes: a regular file of this
// user (another user's file, or a folder or device, reads like a missing one).
Status check_settings_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  // A folder, a device or a pipe is no settings file; a huge file is not ours.
  if (!S_ISREG(st.st_mode)) return fail("The Tally sync settings are not a file.");
  if (st.st_uid != ::geteuid()) return fail("The Tally sync settings belong to another user.");
  if (static_cast<uint64_t>(st.st_size) > kMaxSyncFileBytes) return fail("The Tally sync settings file is too large.");
  return {};
}

}  // namespace

Status remove_sync_config(const fs::path& folder) {
  const fs::path file = folder / kSyncFileName;
  Status answer;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    // Only settings that the next launch would resume count: another user's file stays
    // where this user cannot remove it, and is not resumed either.
    auto fd = open_file(file, O_RDONLY | O_NONBLOCK);
    if (fd && check_settings_file(fd->get())) {
      answer = fail("Tally sync stopped, but its settings could not be removed from this PC: " + errno_text(err));
    }
  }
  ::unlink((folder / kSyncTempFileName).c_str());
  return answer;
}

namespace {

// Reads the settings through the JSON reader's event interface: the reader checks the
// whole text (one value, nothing after it), while the handler judges the shape without
// building the skipped values, so a deeply nested or huge unknown value costs no recursion.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Slot { Token, Server, Port, Other };

  bool null() override { return scalar(Value::Other); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other); }  // negative
  bool number_unsigned(number_unsigned_t v) override {
    if (v > 65535) return scalar(Value::Other);
    number_ = static_cast<uint16_t>(v);
    return scalar(Value::Port);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& v) override {
    text_ = std::move(v);
    return scalar(Value::Text);
  }
  bool binary(binary_t&) override { return scalar(Value::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (k == "token") {
        slot_ = Slot::Token;
      } else if (k == "server") {
        slot_ = Slot::Server;
      } else if (k == "port") {
        slot_ = Slot::Port;
      } else {
        slot_ = Slot::Other;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error_ = true;
    return false;
  }

  Result<SyncConfig> result() const {
    if (syntax_error_) return fail(std::string(kSyncConfigNotJson));
    if (wrong_ || !token_ || !server_ || !port_) return fail(std::string(kSyncConfigNotSettings));
    if (top_is_array_ && elements_ != 3) return fail(std::string(kSyncConfigNotSettings));
    return SyncConfig{*token_, *server_, *port_};
  }

 private:
  enum class Value { Text, Port, Other, Container };

  // The slot that a value at the top level fills.
  Slot current_slot() {
    if (!top_is_array_) return slot_;
    const size_t index = elements_++;
    if (index == 0) return Slot::Token;
    if (index == 1) return Slot::Server;
    if (index == 2) return Slot::Port;
    wrong_ = true;  // a fourth element
    return Slot::Other;
  }

  void fill(Value value) {
    switch (current_slot()) {
      case Slot::Token:
        if (token_ || value != Value::Text) wrong_ = true;
        if (value == Value::Text && !token_) token_ = text_;
        break;
      case Slot::Server:
        if (server_ || value != Value::Text) wrong_ = true;
        if (value == Value::Text && !server_) server_ = text_;
        break;
      case Slot::Port:
        if (port_ || value != Value::Port) wrong_ = true;
        if (value == Value::Port && !port_) port_ = number_;
        break;
      case Slot::Other:
        break;
    }
  }

  bool scalar(Value value) {
    if (depth_ == 0) {
      wrong_ = true;  // a bare string, number, true, false or null
    } else if (depth_ == 1) {
      // A known key in an object, or an element of the top array; a number that is not a
      // port still fills the port's slot, as a wrong value.
      fill(value);
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      top_is_array_ = !object;
    } else if (depth_ == 1) {
      fill(Value::Container);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool top_is_array_ = false;
  size_t elements_ = 0;
  Slot slot_ = Slot::Other;
  std::string text_;
  uint16_t number_ = 0;
  std::optional<std::string> token_, server_;
  std::optional<uint16_t> port_;
  bool wrong_ = false;
  bool syntax_error_ = false;
};

}  // namespace

Result<SyncConfig> deserialize_sync_config(std::string_view bytes) {
  // The JSON reader takes a NUL byte for the end of its input; JSON allows none anywhere.
  if (bytes.find('\0') != std::string_view::npos) return fail(std::string(kSyncConfigNotJson));
  // The JSON reader skips a byte order mark; the settings, like every JSON line the
  // connector prints, must begin with the JSON text itself.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail(std::string(kSyncConfigNotJson));
  SettingsReader reader;
  // strict: nothing but white space may follow the value.
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.result();
}

Result<SyncConfig> read_sync_config(const fs::path& folder) {
  const fs::path path = folder / kSyncFileName;
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  if (auto usable = check_settings_file(fd->get()); !usable) return fail(usable.error());
  std::string bytes;
  bytes.resize(kMaxSyncFileBytes + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // It grew while being read.
  if (have > kMaxSyncFileBytes) return fail("The Tally sync settings file is too large.");
  bytes.resize(have);
  return deserialize_sync_config(bytes);
}

}  // namespace vantiro::tally
