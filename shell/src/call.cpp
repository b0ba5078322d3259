#include "shell/call.hpp"

#include <atomic>

namespace shell {

Outcome Outcome::success(std::string json_text) {
  return {true, std::move(json_text)};
}

Outcome Outcome::failure(const Json& value) {
  // The page must always get well-formed UTF-8, whatever bytes a caller quoted.
  return {false, value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

struct Reply::Channel {
  std::atomic<bool> answered{false};
  Sink sink;
};

Reply::Reply(Sink sink) : channel_(std::make_unique<Channel>()) {
  channel_->sink = std::move(sink);
}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply abandoned(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Reply::~Reply() {
  // Checked first, so that an answered call (nearly all of them) writes no rejection to discard.
  if (channel_ && !channel_->answered.load()) send(Outcome::failure(kUnanswered));
}

void Reply::drop() noexcept {
  channel_.reset();
}

void Reply::send(Outcome outcome) {
  if (!channel_ || channel_->answered.exchange(true)) return;
  channel_->sink(std::move(outcome));
}

}  // namespace shell
