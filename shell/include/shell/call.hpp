#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// One call from the page, as the bridge hands it to the command handler.
struct Call {
  std::string name;
  Args args;
  Reply reply;
};

}  // namespace shell
