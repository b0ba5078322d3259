#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "shell/json.hpp"

namespace shell {

using Bytes = std::vector<std::uint8_t>;

// A call's arguments: a JSON value, or a raw byte body when the page sent an ArrayBuffer.
using Args = std::variant<Json, Bytes>;

// How a call ends. `json` is the text of the value the page receives: the promise resolves with
// it when `ok`, and is rejected with it otherwise.
struct Outcome {
  bool ok = false;
  std::string json;

  static Outcome success(std::string json_text);
  static Outcome failure(const Json& value);
};

// The one-shot channel back to the caller's pending answer. It takes the first outcome and ignores
// any later one, from any thread. A Reply destroyed unanswered rejects the call, so a caller is
// never left waiting because a command forgot it or died.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;

  static constexpr const char* kUnanswered = "the command ended without an answer";

  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  void send(Outcome outcome);
  void succeed(std::string json_text) { send(Outcome::success(std::move(json_text))); }
  void fail(const Json& value) { send(Outcome::failure(value)); }

  // Lets go of the channel without answering. Only for calls that must get no answer at all.
  void drop() noexcept;

 private:
  // Held in the reply itself, not behind a pointer: a reply is made on the thread that delivers
  // the call and usually ends on a worker, and a heap block freed on another thread than the one
  // that made it costs a contended allocator lock.
  Sink sink_;  // empty once dropped or moved from
  std::atomic<bool> answered_{false};
};

// One call from the page, as the bridge hands it to the command handler.
struct Call {
  std::string name;
  Args args;
  Reply reply;
};

}  // namespace shell
