/*
 * Implements the responder's once-only answer: every copy of a Responder shares one State, whose
 * atomic flag lets only the first send reach the delivery function, and whose destructor, run when
 * the last copy goes, rejects the call with kDropped if nothing answered.
 */
#include "framework/invoke.h"

#include <atomic>

namespace vantiro::fw {

struct Responder::State {
  explicit State(std::function<void(Answer)> d) : deliver(std::move(d)) {}
  ~State() {
    // The exchange keeps this rejection from following an answer already sent.
    if (!done.exchange(true) && deliver) deliver(Answer{Answer::Kind::Error, std::string(kDropped)});
  }
  std::function<void(Answer)> deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

bool Responder::send(Answer answer) const {
  // A default-constructed Responder has no state, so it never delivers and always answers false.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(answer));
  return true;
}

void Responder::json(std::string json_text) const { send(Answer{Answer::Kind::Json, std::move(json_text)}); }
void Responder::bytes(std::string raw) const { send(Answer{Answer::Kind::Bytes, std::move(raw)}); }
void Responder::error(std::string sentence) const { send(Answer{Answer::Kind::Error, std::move(sentence)}); }
bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace vantiro::fw
