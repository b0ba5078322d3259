// Events from the native side to the page: which names and payloads may be emitted, the script
// that carries one, and the order in which emitted events reach the page.

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/events.hpp"

namespace {

struct EmitCase {
  std::string label;
  std::string name;
  std::string payload;
  bool allowed;
};

class EventRules : public ::testing::TestWithParam<EmitCase> {};

TEST_P(EventRules, EmitsOnlyWellNamedJson) {
  const EmitCase& c = GetParam();
  shell::Events events;
  std::vector<std::string> scripts;
  events.connect([&](std::string script) { scripts.push_back(std::move(script)); });
  if (c.allowed) {
    events.emit(c.name, c.payload);
    EXPECT_EQ(scripts, std::vector<std::string>{shell::event_script(c.name, c.payload)});
  } else {
    EXPECT_THROW(events.emit(c.name, c.payload), std::invalid_argument);
    EXPECT_TRUE(scripts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventRules,
    ::testing::Values(
        EmitCase{"object", "vpn_status", R"({"is_connected":true})", true},
        EmitCase{"every_kind_of_name_character", "app:tunnel.status-2_x", "null", true},
        EmitCase{"string_with_a_quote_and_script", "note", R"("\"); alert(1); (\"")", true},
        EmitCase{"longest_name", std::string(64, 'a'), "1", true},
        EmitCase{"empty_name", "", "1", false},
        EmitCase{"name_too_long", std::string(65, 'a'), "1", false},
        EmitCase{"quote_in_name", "a\"); alert(1); (\"", "1", false},
        EmitCase{"space_in_name", "vpn status", "1", false},
        EmitCase{"payload_not_json", "vpn_status", "{is_connected: true}", false},
        EmitCase{"payload_two_values", "vpn_status", "1 2", false},
        EmitCase{"payload_empty", "vpn_status", "", false},
        EmitCase{"payload_script", "vpn_status", "1); alert(1", false}),
    [](const auto& info) { return info.param.label; });

TEST(Events, TheScriptHandsTheNameAndPayloadToThePageSideScript) {
  EXPECT_EQ(shell::event_script("vpn_status", R"({"a":1})"),
            R"(window.__bridgeEvent && window.__bridgeEvent("vpn_status", {"a":1});)");
}

TEST(Events, BeforeAnyPageIsConnectedEventsAreDropped) {
  shell::Events events;
  EXPECT_NO_THROW(events.emit("vpn_status", "{}"));
  EXPECT_NO_THROW(shell::Events::none().emit("vpn_status", "{}"));
}

// Emitters that keep their own order (here: under one lock, as the status changes are emitted)
// find it kept on the way to the page, from any number of threads.
TEST(Events, EventsEmittedInOrderUnderALockArriveInThatOrder) {
  shell::Events events;
  std::vector<std::string> scripts;
  events.connect([&](std::string script) { scripts.push_back(std::move(script)); });
  std::mutex record;
  int next = 0;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 8; ++t)
    emitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard hold(record);
        events.emit("count", std::to_string(next++));
      }
    });
  for (auto& emitter : emitters) emitter.join();
  ASSERT_EQ(scripts.size(), 1600u);
  for (int i = 0; i < 1600; ++i)
    ASSERT_EQ(scripts[i], shell::event_script("count", std::to_string(i)));
}

}  // namespace
