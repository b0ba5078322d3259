#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router.hpp"
#include "state.hpp"

namespace qelvar::testing {

// A fresh application as startup builds it, and a way to call it as the page does: through the
// dispatcher, the router and the runtime, with a reply whose answer can be waited for.
class CallFixture : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  CallFixture() {
    state_.manage<AppState>(initial_status(), seed_servers());
    events_.connect([this](std::string script) {
      std::lock_guard hold(scripts_mutex_);
      scripts_.push_back(std::move(script));
    });
  }

  // The scripts the events so far would run in the page, in the order emitted.
  std::vector<std::string> events() {
    std::lock_guard hold(scripts_mutex_);
    return scripts_;
  }

  std::future<shell::Outcome> invoke(std::string name, shell::Args args = shell::Json::object()) {
    auto answer = std::make_shared<std::promise<shell::Outcome>>();
    auto future = answer->get_future();
    shell::Reply reply([answer](shell::Outcome outcome) { answer->set_value(std::move(outcome)); });
    shell::dispatch({std::move(name), std::move(args), std::move(reply)}, route_command, services_);
    return future;
  }

  // Waits for the answer; a call that is never answered fails the test instead of hanging it.
  static shell::Outcome answer_of(std::future<shell::Outcome>& pending) {
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call was never answered";
      return {};
    }
    return pending.get();
  }

  shell::Outcome call(std::string name, shell::Args args = shell::Json::object()) {
    auto pending = invoke(std::move(name), std::move(args));
    return answer_of(pending);
  }

  AppState& app() { return *state_.get<AppState>(); }

  shell::ManagedState state_;
  std::mutex scripts_mutex_;
  std::vector<std::string> scripts_;
  shell::Events events_;  // outlives the runtime, whose tasks emit
  shell::Runtime runtime_;
  shell::Services services_{state_, runtime_, events_};
};

inline shell::Outcome resolves(std::string json_text) {
  return {true, std::move(json_text)};
}
inline shell::Outcome rejects(const std::string& message) {
  return shell::Outcome::failure(message);
}

// A hold of `guarded` abandoned by an exception, as a command that failed half-way would leave it.
template <class T>
void fail_while_holding(shell::Guarded<T>& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace qelvar::testing

namespace shell {
inline bool operator==(const Outcome& a, const Outcome& b) {
  return a.ok == b.ok && a.json == b.json;
}
inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.ok ? "resolves " : "rejects ") << outcome.json;
}
}  // namespace shell
