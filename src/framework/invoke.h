#pragma once
// Page command calls as the program receives them, the responder that answers a call, and
// the channels on which native code sends messages to a page.
//
// The framework checks every call against the application's permission table before it is
// handed on; a call that reaches the program has passed that check for its window and for the
// origin of the frame that made it, as the web engine reported them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vantiro::fw {

class App;

// The most bytes a page command call may carry. The largest legitimate call is a
// `render_document` of a 12 MiB document: as JSON text it stays below twice that even when
// every character needs a backslash. A larger call is refused with `kCallTooLarge` before its
// body is read.
inline constexpr size_t kMaxCallBytes = size_t{32} << 20;
inline constexpr std::string_view kCallTooLarge = "The command call is larger than the 32 MiB a call may carry.";

// One answer to the page.
struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // Json: JSON text; Bytes: the raw bytes; Error: one sentence
};

// Delivers at most one answer to the page. Copies share one call; the first answer wins and
// later ones are ignored. When the last copy goes without an answer, the page's call is
// rejected, so that a call never stays pending because a code path forgot it. Any thread.
class Responder {
 public:
  // The text a call is rejected with when nothing answered it.
  static constexpr std::string_view kDropped = "The command ended without an answer.";

  Responder() = default;
  explicit Responder(std::function<void(Answer)> deliver);

  void json(std::string json_text) const;
  void json_value(const nlohmann::json& value) const { json(value.dump()); }
  void ordered(const nlohmann::ordered_json& value) const { json(value.dump()); }
  void bytes(std::string raw) const;
  void error(std::string sentence) const;
  // Answers false when an answer was already sent.
  bool send(Answer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How much a channel holds for its page before a sender that waits for room waits: a page
// that takes its messages slowly holds such a sender up instead of the memory growing.
inline constexpr size_t kChannelBacklogMessages = 4096;
inline constexpr size_t kChannelBacklogBytes = size_t{4} << 20;

// A message channel that a page created and handed over as a command argument. Messages
// arrive in the order `send` was called; once the page that made the channel has gone
// (navigated away, window closed), messages are dropped silently. Any thread.
class Channel {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual bool push(std::string json_text) = 0;
    virtual bool push_waiting(std::string json_text) = 0;
    virtual void release() = 0;
    virtual bool is_open() const = 0;
  };

  Channel() = default;
  explicit Channel(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // Answers false when the message was dropped.
  bool send(const nlohmann::json& message) const { return send_text(message.dump()); }
  bool send_ordered(const nlohmann::ordered_json& message) const { return send_text(message.dump()); }
  bool send_text(std::string json_text) const { return sink_ && sink_->push(std::move(json_text)); }
  // Like send_text, but while the page has not yet taken kChannelBacklogMessages earlier
  // messages or kChannelBacklogBytes of them, first waits until it takes some, the page goes
  // or release() is called. A message alone in the channel is never held up, whatever its
  // size. Never waits on the UI thread, which delivers the messages: for senders on threads
  // of their own.
  bool send_text_waiting(std::string json_text) const { return sink_ && sink_->push_waiting(std::move(json_text)); }
  // From now on send_text_waiting does not wait for room, and a send waiting now goes on: its
  // sender is being stopped and has little left to send. Any thread.
  void release() const {
    if (sink_) sink_->release();
  }
  bool is_open() const { return sink_ && sink_->is_open(); }

 private:
  std::shared_ptr<Sink> sink_;
};

// One page command call.
struct Invoke {
  std::string command;
  std::string window;  // the calling window's label
  std::string origin;  // the calling frame's origin, as the web engine reported it
  bool raw = false;    // the payload is raw bytes rather than a JSON text
  std::string body;    // the JSON text of the arguments, or the raw bytes
  Responder responder;
  // Turns a channel identifier carried in the arguments into a handle on that channel, bound
  // to the page that made this call. Any thread.
  std::function<Result<Channel>(std::string_view id)> channel;
};

// The program's dispatcher: answers whether it took the call. Called on the UI thread for
// every call that passed the permission check and is not one of the framework's own commands.
// A call not taken is rejected with the framework's "not found" text.
using InvokeHandler = std::function<bool(App app, std::shared_ptr<Invoke> call)>;

// The framework's version, as the page's application information reports it.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

// The global page scripts of the framework: its own page API first, then those of the
// opener, dialog, process and update facilities.
std::vector<std::string> global_page_scripts();

}  // namespace vantiro::fw
