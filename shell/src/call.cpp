#include "shell/call.hpp"

#include <utility>

namespace shell {

Outcome Outcome::success(std::string json_text) {
  return {true, std::move(json_text)};
}

Outcome Outcome::failure(const Json& value) {
  // The page must always get well-formed UTF-8, whatever bytes a caller quoted.
  return {false, value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept
    : sink_(std::exchange(other.sink_, nullptr)), answered_(other.answered_.load()) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply abandoned(std::move(*this));
    sink_ = std::exchange(other.sink_, nullptr);
    answered_ = other.answered_.load();
  }
  return *this;
}

Reply::~Reply() {
  // Checked first, so that an answered call (nearly all of them) writes no rejection to discard.
  if (sink_ && !answered_.load()) send(Outcome::failure(kUnanswered));
}

void Reply::drop() noexcept {
  sink_ = nullptr;
}

void Reply::send(Outcome outcome) {
  if (!sink_ || answered_.exchange(true)) return;
  sink_(std::move(outcome));
}

}  // namespace shell
