// The five commands as the page reaches them: through the dispatcher and the router, with the
// answers' exact texts, the console lines, the waits, and the two locks' failure marks.

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "commands.hpp"

namespace qelvar::testing {
namespace {

using namespace std::chrono_literals;
using shell::Bytes;
using shell::Json;

const std::string kCatalogue =
    R"j([{"id":"nd-de-01","name":"Nuremberg Direct (POC)","location":"Nuremberg, Allemagne",)j"
    R"j("ip":"203.0.113.10","port":8443,"latency_ms":32,"is_recommended":true},)j"
    R"j({"id":"nd-jp-01","name":"Tokyo CN2 GIA","location":"Tokyo, Japon",)j"
    R"j("ip":"203.0.113.20","port":443,"latency_ms":28,"is_recommended":true},)j"
    R"j({"id":"nd-hk-01","name":"Hong Kong Latency Edge","location":"Hong Kong, SAR",)j"
    R"j("ip":"203.0.113.30","port":443,"latency_ms":18,"is_recommended":false},)j"
    R"j({"id":"nd-sg-01","name":"Singapour Diversité","location":"Singapour",)j"
    R"j("ip":"203.0.113.40","port":443,"latency_ms":35,"is_recommended":false}])j";

const std::string kDisconnected =
    R"j({"is_connected":false,"active_server":null,"current_latency_ms":0,"quota_used_gb":42.8,)j"
    R"j("quota_total_gb":300.0,"routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j";

const std::string kConnectedTokyo =
    R"j({"is_connected":true,"active_server":{"id":"nd-jp-01","name":"Tokyo CN2 GIA",)j"
    R"j("location":"Tokyo, Japon","ip":"203.0.113.20","port":443,"latency_ms":28,)j"
    R"j("is_recommended":true},"current_latency_ms":28,"quota_used_gb":42.8,)j"
    R"j("quota_total_gb":300.0,"routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j";

const std::string kConnectedHongKong =
    R"j({"is_connected":true,"active_server":{"id":"nd-hk-01","name":"Hong Kong Latency Edge",)j"
    R"j("location":"Hong Kong, SAR","ip":"203.0.113.30","port":443,"latency_ms":18,)j"
    R"j("is_recommended":false},"current_latency_ms":18,"quota_used_gb":42.8,)j"
    R"j("quota_total_gb":300.0,"routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j";

std::string invalid_args(const std::string& command, const std::string& detail) {
  return "invalid args `serverId` for command `" + command + "`: " + detail;
}
std::string missing_key(const std::string& command) {
  return invalid_args(command, "command " + command + " missing required key serverId");
}
std::string bytes_body(const std::string& command) {
  return invalid_args(command, "command " + command +
                                   " expected a value for key serverId but the IPC call used a "
                                   "bytes payload");
}
std::string wrong_type(const std::string& command, const std::string& found) {
  return invalid_args(command, "invalid type: " + found + ", expected a string");
}
std::string connecting_line(const std::string& shown_id) {
  return "[Qelvar Engine] Connecting to server node: " + shown_id + "\n";
}
const std::string kPoisoned = "poisoned lock: another task failed inside";
const std::string kDisconnectingLine = "[Qelvar Engine] Disconnecting tunnel...\n";

Json server_id(Json value) {
  return {{"serverId", std::move(value)}};
}

struct CallCase {
  std::string label;
  std::string name;
  shell::Args args;
  shell::Outcome expected;
  std::string console = "";
};

void PrintTo(const CallCase& c, std::ostream* out) {
  *out << c.label;
}

class EveryCall : public CallFixture, public ::testing::WithParamInterface<CallCase> {};

// Each call on a fresh application: its exact answer, and exactly what it printed.
TEST_P(EveryCall, AnswersAndPrintsExactly) {
  const CallCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  shell::Outcome answer = call(c.name, c.args);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
  EXPECT_EQ(answer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Router, EveryCall,
    ::testing::Values(
        // The immediate commands ignore whatever arguments come with them.
        CallCase{"catalogue", "get_servers", Json::object(), resolves(kCatalogue)},
        CallCase{"catalogue_array_args", "get_servers", Json::array({1, 2}), resolves(kCatalogue)},
        CallCase{"catalogue_bytes", "get_servers", Bytes{1, 2, 3}, resolves(kCatalogue)},
        CallCase{"status", "get_vpn_status", Json::object(), resolves(kDisconnected)},
        CallCase{"status_null_args", "get_vpn_status", Json(), resolves(kDisconnected)},
        CallCase{"status_bytes", "get_vpn_status", Bytes{}, resolves(kDisconnected)},
        CallCase{"disconnect_when_disconnected", "disconnect_vpn", Bytes{0xff},
                 resolves(kDisconnected), kDisconnectingLine},

        // Names match as whole byte strings only.
        CallCase{"upper_case", "GET_SERVERS", Json::object(),
                 rejects("Command GET_SERVERS not found")},
        CallCase{"trailing_space", "get_servers ", Json::object(),
                 rejects("Command get_servers  not found")},
        CallCase{"camel_case", "getServers", Json::object(),
                 rejects("Command getServers not found")},
        CallCase{"prefix", "get_server", Json::object(), rejects("Command get_server not found")},
        CallCase{"extension", "ping_servers", server_id("nd-hk-01"),
                 rejects("Command ping_servers not found")},
        CallCase{"empty_name", "", Json::object(), rejects("Command  not found")},

        // ping_server answers the stored latency of exactly the id sent.
        CallCase{"ping_nuremberg", "ping_server", server_id("nd-de-01"), resolves("32")},
        CallCase{"ping_tokyo", "ping_server", server_id("nd-jp-01"), resolves("28")},
        CallCase{"ping_hong_kong", "ping_server", server_id("nd-hk-01"), resolves("18")},
        CallCase{"ping_singapore_extra_keys", "ping_server",
                 Json{{"serverId", "nd-sg-01"}, {"server_id", "nd-de-01"}, {"x", 1}},
                 resolves("35")},
        CallCase{"ping_other_case", "ping_server", server_id("ND-HK-01"),
                 rejects("Serveur introuvable")},
        CallCase{"ping_leading_space", "ping_server", server_id(" nd-hk-01"),
                 rejects("Serveur introuvable")},
        CallCase{"ping_trailing_space", "ping_server", server_id("nd-hk-01 "),
                 rejects("Serveur introuvable")},
        CallCase{"ping_prefix", "ping_server", server_id("nd-hk-0"),
                 rejects("Serveur introuvable")},
        CallCase{"ping_trailing_nul", "ping_server", server_id(std::string("nd-hk-01\0", 9)),
                 rejects("Serveur introuvable")},
        CallCase{"ping_empty", "ping_server", server_id(""), rejects("Serveur introuvable")},

        // Argument errors: nothing runs, nothing is printed.
        CallCase{"ping_snake_case_key", "ping_server", Json{{"server_id", "nd-hk-01"}},
                 rejects(missing_key("ping_server"))},
        CallCase{"ping_array_args", "ping_server", Json::array({"nd-hk-01"}),
                 rejects(missing_key("ping_server"))},
        CallCase{"ping_string_args", "ping_server", Json("nd-hk-01"),
                 rejects(missing_key("ping_server"))},
        CallCase{"ping_bytes", "ping_server", Bytes{'n', 'd'}, rejects(bytes_body("ping_server"))},
        CallCase{"ping_null_id", "ping_server", server_id(nullptr),
                 rejects(wrong_type("ping_server", "null"))},
        CallCase{"ping_number_id", "ping_server", server_id(5),
                 rejects(wrong_type("ping_server", "integer `5`"))},
        CallCase{"ping_negative_id", "ping_server", server_id(-5),
                 rejects(wrong_type("ping_server", "integer `-5`"))},
        CallCase{"ping_float_id", "ping_server", server_id(1.5),
                 rejects(wrong_type("ping_server", "floating point `1.5`"))},
        CallCase{"ping_bool_id", "ping_server", server_id(true),
                 rejects(wrong_type("ping_server", "boolean `true`"))},
        CallCase{"ping_array_id", "ping_server", server_id(Json::array({"nd-hk-01"})),
                 rejects(wrong_type("ping_server", "sequence"))},
        CallCase{"ping_object_id", "ping_server", server_id(Json::object()),
                 rejects(wrong_type("ping_server", "map"))},
        CallCase{"connect_empty_args", "connect_vpn", Json::object(),
                 rejects(missing_key("connect_vpn"))},
        CallCase{"connect_no_args", "connect_vpn", Json(), rejects(missing_key("connect_vpn"))},
        CallCase{"connect_bytes", "connect_vpn", Bytes{}, rejects(bytes_body("connect_vpn"))},
        CallCase{"connect_number_id", "connect_vpn", server_id(5),
                 rejects(wrong_type("connect_vpn", "integer `5`"))},
        CallCase{"connect_null_id", "connect_vpn", server_id(nullptr),
                 rejects(wrong_type("connect_vpn", "null"))},

        // An unknown id is printed as received, then refused without touching the status.
        CallCase{"connect_unknown", "connect_vpn", server_id("nd-fr-01"),
                 rejects("Serveur non trouvé"), connecting_line("nd-fr-01")},
        CallCase{"connect_other_case", "connect_vpn", server_id("ND-JP-01"),
                 rejects("Serveur non trouvé"), connecting_line("ND-JP-01")},
        CallCase{"connect_empty_id", "connect_vpn", server_id(""), rejects("Serveur non trouvé"),
                 connecting_line("")},
        CallCase{"connect_non_ascii_id", "connect_vpn", server_id("nœud-é"),
                 rejects("Serveur non trouvé"), connecting_line("nœud-é")},
        // Control characters cannot split or forge an engine line.
        CallCase{"connect_controls_in_id", "connect_vpn",
                 server_id("x\n[Qelvar Engine] forged\r\t\x1b[31m\x7f\x01"),
                 rejects("Serveur non trouvé"),
                 connecting_line("x\\n[Qelvar Engine] forged\\r\\t\\u001b[31m\\u007f\\u0001")},
        // Nor can Unicode's own line breaks, nor a turn of the text's direction in a terminal.
        CallCase{
            "connect_unicode_controls_in_id", "connect_vpn",
            server_id("a\u0085b\u2028c\u2029d\u202ee\u2066f\u2069g\u200fh\u061ci"),
            rejects("Serveur non trouvé"),
            connecting_line("a\\u0085b\\u2028c\\u2029d\\u202ee\\u2066f\\u2069g\\u200fh\\u061ci")}),
    [](const auto& info) { return info.param.label; });

// What a page can send arrives as UTF-8; anything else that reaches an engine line is shown as its
// bytes rather than passed to the terminal.
TEST(EngineLineText, ShowsBytesThatAreNotUtf8AndKeepsEveryOtherCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"nœud-é 東京 🛡", "nœud-é 東京 🛡"},  // letters of any script and width stay
      {"a\xff"
       "b",
       "a\\xffb"},                          // a byte no UTF-8 text has
      {"a\xc2", "a\\xc2"},                  // a sequence cut short at the end
      {"a\xe2\x80z", "a\\xe2\\x80z"},       // and in the middle
      {"\xc0\x8a", "\\xc0\\x8a"},           // a newline written too long
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate half
      {"\xc2\x9b[2J", "\\u009b[2J"},        // the one-byte CSI of C1
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(qelvar::with_visible_controls(text), shown);
}

class Tunnel : public CallFixture {};

TEST_F(Tunnel, ConnectWaitsThenConnectsAndStatusFollows) {
  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  shell::Outcome connected = call("connect_vpn", server_id("nd-jp-01"));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), connecting_line("nd-jp-01"));

  EXPECT_EQ(connected, resolves(kConnectedTokyo));
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(call("get_vpn_status"), connected);
}

TEST_F(Tunnel, UnknownServerIsRefusedWithoutTheWaitAndChangesNothing) {
  ASSERT_EQ(call("connect_vpn", server_id("nd-jp-01")), resolves(kConnectedTokyo));

  const auto start = Clock::now();
  EXPECT_EQ(call("connect_vpn", server_id("nd-jp-02")), rejects("Serveur non trouvé"));
  EXPECT_LT(Clock::now() - start, 400ms);
  EXPECT_EQ(call("get_vpn_status"), resolves(kConnectedTokyo));
}

TEST_F(Tunnel, ConnectWhileConnectedSwitchesWithoutDisconnecting) {
  ASSERT_EQ(call("connect_vpn", server_id("nd-jp-01")), resolves(kConnectedTokyo));

  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_EQ(call("connect_vpn", server_id("nd-hk-01")), resolves(kConnectedHongKong));
  EXPECT_GE(Clock::now() - start, 450ms);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), connecting_line("nd-hk-01"));
}

TEST_F(Tunnel, DisconnectWaitsThenClearsTheStatus) {
  ASSERT_EQ(call("connect_vpn", server_id("nd-jp-01")), resolves(kConnectedTokyo));

  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_EQ(call("disconnect_vpn", Json::array()), resolves(kDisconnected));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kDisconnectingLine);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(call("get_vpn_status"), resolves(kDisconnected));
}

// While a connect waits, the immediate commands and pings answer at once with the state as it was.
TEST_F(Tunnel, OtherCallsAnswerAtOnceWhileAConnectWaits) {
  auto connecting = invoke("connect_vpn", server_id("nd-jp-01"));
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(call("get_vpn_status"), resolves(kDisconnected));
  EXPECT_EQ(call("get_vpn_status"), resolves(kDisconnected));
  EXPECT_EQ(call("ping_server", server_id("nd-jp-01")), resolves("28"));
  EXPECT_EQ(call("get_servers"), resolves(kCatalogue));
  EXPECT_NE(connecting.wait_for(0s), std::future_status::ready);

  EXPECT_EQ(answer_of(connecting), resolves(kConnectedTokyo));
  EXPECT_EQ(call("ping_server", server_id("nd-jp-01")), resolves("28"));
}

// A disconnect started soon after a connect ends its shorter wait first, so the connect lands last.
TEST_F(Tunnel, DisconnectRacingAConnectIsOvertakenByIt) {
  auto connecting = invoke("connect_vpn", server_id("nd-jp-01"));
  std::this_thread::sleep_for(100ms);
  auto disconnecting = invoke("disconnect_vpn");

  EXPECT_EQ(answer_of(disconnecting), resolves(kDisconnected));
  EXPECT_NE(connecting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer_of(connecting), resolves(kConnectedTokyo));
  EXPECT_EQ(call("get_vpn_status"), resolves(kConnectedTokyo));
}

TEST_F(Tunnel, OfTwoConnectsTheLaterAppliedOneStays) {
  ::testing::internal::CaptureStdout();
  auto first = invoke("connect_vpn", server_id("nd-jp-01"));
  std::this_thread::sleep_for(100ms);
  auto second = invoke("connect_vpn", server_id("nd-hk-01"));

  EXPECT_EQ(answer_of(first), resolves(kConnectedTokyo));
  EXPECT_EQ(answer_of(second), resolves(kConnectedHongKong));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            connecting_line("nd-jp-01") + connecting_line("nd-hk-01"));
  EXPECT_EQ(call("get_vpn_status"), resolves(kConnectedHongKong));
}

// Many tasks at once: each waits on a timer, not on a thread, and each gets its own answer.
TEST_F(Tunnel, ParallelConnectsAllAnswerAfterOneWait) {
  const char* ids[] = {"nd-de-01", "nd-jp-01", "nd-hk-01", "nd-sg-01"};
  std::vector<std::future<shell::Outcome>> pending;
  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  for (int i = 0; i < 64; ++i) pending.push_back(invoke("connect_vpn", server_id(ids[i % 4])));
  for (auto& answer : pending) EXPECT_TRUE(answer_of(answer).ok);
  const auto waited = Clock::now() - start;
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 5s);
  size_t lines = 0;
  for (size_t at = 0; (at = console.find("[Qelvar Engine] Connecting", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 64u);
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 64);
}

// Every change of the status reaches the page as an event with the new status, in the order the
// changes were made, whoever made them; nothing else emits.
class StatusEvents : public CallFixture {
 protected:
  static std::string status_event(std::string_view status) {
    return shell::event_script(qelvar::kStatusEvent, status);
  }
};

TEST_F(StatusEvents, EachLandedChangeEmitsTheNewStatusAndNothingElseEmits) {
  call("get_vpn_status");
  call("get_servers");
  call("ping_server", server_id("nd-jp-01"));
  call("connect_vpn", server_id("nd-jp-02"));  // refused: no change
  EXPECT_TRUE(events().empty());
  call("disconnect_vpn");  // lands even when already disconnected: the page hears it too
  EXPECT_EQ(events(), std::vector<std::string>{status_event(kDisconnected)});

  call("connect_vpn", server_id("nd-jp-01"));
  call("connect_vpn", server_id("nd-hk-01"));
  call("disconnect_vpn");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          status_event(kDisconnected), status_event(kConnectedTokyo),
                          status_event(kConnectedHongKong), status_event(kDisconnected)}));
}

TEST_F(StatusEvents, RacingChangesArriveInTheOrderTheyLandedAndTheLastIsTheStatus) {
  auto connecting = invoke("connect_vpn", server_id("nd-jp-01"));
  std::this_thread::sleep_for(100ms);
  auto disconnecting = invoke("disconnect_vpn");
  answer_of(disconnecting);
  answer_of(connecting);
  EXPECT_EQ(events(),
            (std::vector<std::string>{status_event(kDisconnected), status_event(kConnectedTokyo)}));

  const char* ids[] = {"nd-de-01", "nd-jp-01", "nd-hk-01", "nd-sg-01"};
  std::vector<std::future<shell::Outcome>> pending;
  for (int i = 0; i < 64; ++i) pending.push_back(invoke("connect_vpn", server_id(ids[i % 4])));
  for (auto& answer : pending) answer_of(answer);
  const auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u + 64u);
  EXPECT_EQ(emitted.back(), status_event(call("get_vpn_status").json));
}

TEST_F(StatusEvents, AFailedChangeEmitsNothing) {
  fail_while_holding(app().status);
  EXPECT_FALSE(call("disconnect_vpn").ok);
  EXPECT_FALSE(call("connect_vpn", server_id("nd-jp-01")).ok);
  EXPECT_TRUE(events().empty());
}

enum class Lock { catalogue, status };

struct PoisonCase {
  std::string label;
  Lock poisoned;
  std::string name;
  Json args;
  bool fails;
  std::string console = "";
};
void PrintTo(const PoisonCase& c, std::ostream* out) {
  *out << c.label;
}

class PoisonedLock : public CallFixture, public ::testing::WithParamInterface<PoisonCase> {
 protected:
  void poison(Lock lock) {
    if (lock == Lock::catalogue)
      fail_while_holding(app().servers);
    else
      fail_while_holding(app().status);
  }
};

// A failure mark fails every command that takes that lock, and no other.
TEST_P(PoisonedLock, FailsExactlyTheCommandsThatTakeIt) {
  const PoisonCase& c = GetParam();
  poison(c.poisoned);

  ::testing::internal::CaptureStdout();
  shell::Outcome answer = call(c.name, c.args);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
  if (c.fails)
    EXPECT_EQ(answer, rejects(kPoisoned));
  else
    EXPECT_TRUE(answer.ok) << answer.json;
}

INSTANTIATE_TEST_SUITE_P(
    Router, PoisonedLock,
    ::testing::Values(
        PoisonCase{"catalogue_get_servers", Lock::catalogue, "get_servers", Json::object(), true},
        PoisonCase{"catalogue_ping", Lock::catalogue, "ping_server", server_id("nd-hk-01"), true},
        PoisonCase{"catalogue_connect", Lock::catalogue, "connect_vpn", server_id("nd-jp-01"), true,
                   connecting_line("nd-jp-01")},
        PoisonCase{"catalogue_status", Lock::catalogue, "get_vpn_status", Json::object(), false},
        PoisonCase{"catalogue_disconnect", Lock::catalogue, "disconnect_vpn", Json::object(), false,
                   kDisconnectingLine},
        PoisonCase{"status_get_status", Lock::status, "get_vpn_status", Json::object(), true},
        PoisonCase{"status_connect", Lock::status, "connect_vpn", server_id("nd-jp-01"), true,
                   connecting_line("nd-jp-01")},
        PoisonCase{"status_disconnect", Lock::status, "disconnect_vpn", Json::object(), true,
                   kDisconnectingLine},
        PoisonCase{"status_get_servers", Lock::status, "get_servers", Json::object(), false},
        PoisonCase{"status_ping", Lock::status, "ping_server", server_id("nd-hk-01"), false}),
    [](const auto& info) { return info.param.label; });

// The catalogue is read before the wait and the status written after it, so a connect fails early
// on the one and late on the other, and leaves the status as it was.
class PoisonedLockTiming : public PoisonedLock {};

TEST_F(PoisonedLockTiming, ConnectFailsBeforeItsWaitOnAPoisonedCatalogue) {
  poison(Lock::catalogue);
  const auto start = Clock::now();
  EXPECT_EQ(call("connect_vpn", server_id("nd-jp-01")), rejects(kPoisoned));
  EXPECT_LT(Clock::now() - start, 400ms);
  EXPECT_EQ(call("get_vpn_status"), resolves(kDisconnected));
}

TEST_F(PoisonedLockTiming, ConnectFailsAfterItsWaitOnAPoisonedStatus) {
  poison(Lock::status);
  const auto start = Clock::now();
  EXPECT_EQ(call("connect_vpn", server_id("nd-jp-01")), rejects(kPoisoned));
  EXPECT_GE(Clock::now() - start, 450ms);
  auto status = app().status.lock();
  EXPECT_EQ(to_json_text(*status), kDisconnected);
}

}  // namespace
}  // namespace qelvar::testing
