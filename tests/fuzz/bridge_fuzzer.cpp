// Page calls through the real bridge, router and runtime. Every call that carries the request key
// must be answered exactly once with JSON text (a rejection with a JSON string); a call without it
// must never be answered; and whenever no call is in flight the state must be consistent.
//
// An input is one control byte, then a name line, a page URI line, and the arguments text, made
// into the one string the page-side script posts. Control bits:
//   0-1  page URI: the page; its origin with another path; a foreign origin; the URI line
//   2    a wrong request key
//   3    a byte body instead of JSON arguments
//   4-6  name: 0-4 one of the five commands; 5 "plugin:" + the name line; 6 the name line;
//        7 no message made: the arguments text is posted as it is, with each "@KEY@" in it
//        replaced by the request key (it is answered if and only if it reads as a keyed call)
//   7    JSON: no arguments at all; byte body: the arguments text put between the quotes as is
//
// The engine prints a line per connect and the bridge a count of its dropped calls: run with
// -close_fd_mask=3. Failures are reported on a copy of standard error taken before that.

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "context.hpp"
#include "router.hpp"
#include "shell/bridge.hpp"
#include "state.hpp"

namespace {

using shell::Json;

// Tasks wait 200-450 ms; rather than wait for each, let them run and settle in batches.
constexpr std::size_t kMaxInFlight = 200;
constexpr std::size_t kSettleEvery = 1000;
constexpr auto kAnswerDeadline = std::chrono::seconds(20);

int report_fd = STDERR_FILENO;

[[noreturn]] void fail(const char* what) {
  dprintf(report_fd, "bridge_fuzzer: %s\n", what);
  std::abort();
}

void expect(bool holds, const char* what) {
  if (!holds) fail(what);
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text.push_back(kDigits[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) text.push_back(kDigits[(buffer << (6 - bits)) & 63]);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// The text up to the next newline, which is consumed; all of the rest if there is none.
std::string_view take_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
  return line;
}

// A status as a snapshot must show: connected exactly with an active server, whose latency is the
// current one.
void check_status_answer(const Json& status) {
  try {
    const Json& server = status.at("active_server");
    expect(status.at("is_connected") == !server.is_null(), "an answered status is torn");
    const Json latency = server.is_null() ? Json(0) : server.at("latency_ms");
    expect(status.at("current_latency_ms") == latency, "an answered status has the wrong latency");
  } catch (const Json::exception&) {
    fail("an answered status lacks a field");
  }
}

void check_answer(const shell::Outcome& outcome) {
  const Json value = Json::parse(outcome.json, nullptr, false);
  expect(!value.is_discarded(), "an answer is not JSON text");
  expect(outcome.ok || value.is_string(), "a rejection is not a JSON string");
  if (outcome.ok && value.is_object() && value.contains("is_connected")) check_status_answer(value);
}

class Harness {
 public:
  Harness() { state_.manage<qelvar::AppState>(qelvar::initial_status(), qelvar::seed_servers()); }

  void run(std::string_view input) {
    if (input.empty()) return;
    const auto control = static_cast<std::uint8_t>(input[0]);
    input.remove_prefix(1);
    const std::string_view name_line = take_line(input);
    const std::string_view uri_line = take_line(input);
    bool keyed = !(control & 0x04);

    std::string key = key_;
    if (!keyed) key.back() = key.back() == '0' ? '1' : '0';
    const unsigned name_choice = (control >> 4) & 7;
    const bool verbatim = control & 0x80;
    std::string posted;
    if (name_choice == 7) {
      posted = with_key(input);
      const auto read = shell::read_message(posted);
      keyed = read && read->key == key_;
    } else {
      std::string name = name_choice < 5
                             ? kCommands[name_choice]
                             : (name_choice == 5 ? "plugin:" : "") + std::string(name_line);
      posted = R"({"key":")" + key + R"(","name":)" +
               Json(std::move(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (control & 0x08)
        posted += R"(,"bytes":")" + (verbatim ? std::string(input) : base64(input)) + '"';
      else if (!verbatim)
        posted += R"(,"args":)" + std::string(input);
      posted += '}';
    }

    const std::string_view uris[] = {page_, same_origin_, foreign_origin_, uri_line};
    deliver(std::move(posted), std::string(uris[control & 3]), keyed);
    if (++inputs_ % kSettleEvery == 0 || in_flight() > kMaxInFlight) settle();
  }

  // Waits for every answer still owed, then checks the state as no task is changing it.
  void settle() {
    {
      std::unique_lock hold(mutex_);
      if (!answered_.wait_for(hold, kAnswerDeadline, [&] { return in_flight_ == 0; }))
        fail("a call holding the request key was never answered");
    }
    check_state();
  }

 private:
  static constexpr const char* kCommands[] = {"get_servers", "get_vpn_status", "ping_server",
                                              "connect_vpn", "disconnect_vpn"};

  std::string with_key(std::string_view text) const {
    std::string filled(text);
    static constexpr std::string_view kSlot = "@KEY@";
    for (size_t at = 0; (at = filled.find(kSlot, at)) != filled.npos; at += key_.size())
      filled.replace(at, kSlot.size(), key_);
    return filled;
  }

  void deliver(std::string message, std::string page_uri, bool keyed) {
    auto answers = std::make_shared<std::atomic<int>>(0);
    if (keyed) change_in_flight(+1);
    shell::Reply reply([this, answers, keyed](shell::Outcome outcome) {
      expect(keyed, "a call without the request key was answered");
      expect(answers->fetch_add(1) == 0, "a call was answered twice");
      check_answer(outcome);
      change_in_flight(-1);
    });
    bridge_.deliver({std::move(message), std::move(page_uri), std::move(reply)});
  }

  void change_in_flight(int change) {
    std::lock_guard hold(mutex_);
    in_flight_ += change;
    if (in_flight_ == 0) answered_.notify_all();
  }

  std::size_t in_flight() {
    std::lock_guard hold(mutex_);
    return in_flight_;
  }

  void check_state() {
    auto& app = *state_.get<qelvar::AppState>();
    const qelvar::VpnStatus initial = qelvar::initial_status();
    {
      auto status = app.status.lock();
      expect(!status.poisoned(), "the status lock has a failure mark");
      expect(status->is_connected == status->active_server.has_value(),
             "connected differs from having an active server");
      if (status->active_server) {
        expect(status->current_latency_ms == status->active_server->latency_ms,
               "the latency is not the active server's");
        const std::string active = qelvar::to_json_text(*status->active_server);
        expect(
            std::ranges::any_of(qelvar::seed_servers(),
                                [&](auto& node) { return qelvar::to_json_text(node) == active; }),
            "the active server is not a catalogue node");
      } else {
        expect(status->current_latency_ms == 0, "disconnected with a latency");
      }
      expect(status->quota_used_gb == initial.quota_used_gb &&
                 status->quota_total_gb == initial.quota_total_gb &&
                 status->routing_mode == initial.routing_mode,
             "the quota or the routing mode changed");
    }
    auto servers = app.servers.lock();
    expect(!servers.poisoned(), "the catalogue lock has a failure mark");
    expect(qelvar::to_json_text(*servers) == qelvar::to_json_text(qelvar::seed_servers()),
           "the catalogue changed");
  }

  // Declared before the runtime, so that a task it ends while stopping can still answer.
  std::mutex mutex_;
  std::condition_variable answered_;
  std::size_t in_flight_ = 0;
  std::size_t inputs_ = 0;

  const shell::Context context_ = qelvar::generate_context();
  const shell::Url origin_ = *shell::page_origin(context_.config);
  const std::string page_ = shell::resolve_page(origin_, context_.config.windows.front().url);
  const std::string same_origin_ = origin_.origin() + "/other/page.html?x=1#top";
  const std::string foreign_origin_ =
      origin_.scheme + "://foreign.example:" + std::to_string(origin_.port) + "/";
  const std::string key_ = shell::new_request_key();
  shell::ManagedState state_;
  shell::Runtime runtime_;
  shell::Bridge bridge_{key_,
                        origin_,
                        context_.config.windows.front().label,
                        context_.access,
                        qelvar::route_command,
                        {state_, runtime_}};
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  report_fd = dup(STDERR_FILENO);  // before -close_fd_mask closes standard error
  harness = new Harness();
  // The answers still owed are checked too, and the pool stops before the process tears down.
  std::atexit([] {
    harness->settle();
    delete harness;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
