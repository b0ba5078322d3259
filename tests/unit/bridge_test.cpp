// The bridge's checks before any command runs: the request key, the page's origin, the arguments'
// encoding, and the shell's own facilities.

#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "shell/bridge.hpp"

namespace qelvar::testing {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kPage = "http://127.0.0.1:1420/";

struct BridgeCase {
  std::string label;
  std::string key;
  std::string page_uri;
  std::string name;
  std::optional<std::string> args_json;
  std::optional<std::string> bytes_base64;
  // What the page receives; none when the call must get no answer at all.
  std::optional<shell::Outcome> expected;
};
void PrintTo(const BridgeCase& c, std::ostream* out) {
  *out << c.label;
}

// The one string the page-side script posts for a call.
std::string posted(const std::string& key, const std::string& name,
                   const std::optional<std::string>& args_json,
                   const std::optional<std::string>& bytes_base64 = std::nullopt) {
  std::string text = R"({"key":")" + key + R"(","name":)" + shell::Json(name).dump();
  if (bytes_base64)
    text += R"(,"bytes":")" + *bytes_base64 + '"';
  else if (args_json)
    text += R"(,"args":)" + *args_json;
  return text + "}";
}

// Arguments of `size` bytes, most of them an id; and what a call's message adds around them.
std::string padded_id_args(size_t size) {
  return R"({"serverId":")" + std::string(size - 15, 'q') + R"("})";
}
size_t overhead(const std::string& name) {
  return posted(kKey, name, "").size();
}
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class BridgeChecks : public CallFixture, public ::testing::WithParamInterface<BridgeCase> {
 protected:
  shell::AccessTable access_{.facilities = shell::shell_facilities(), .grants = {}};
  shell::Bridge bridge_{kKey, *shell::Url::parse(kPage), "main", access_, route_command, services_};
};

TEST_P(BridgeChecks, AnswerOrDropAsTheChecksSay) {
  const BridgeCase& c = GetParam();
  auto answer = std::make_shared<std::promise<shell::Outcome>>();
  auto pending = answer->get_future();
  ::testing::internal::CaptureStderr();
  bridge_.deliver({posted(c.key, c.name, c.args_json, c.bytes_base64), c.page_uri,
                   shell::Reply([answer](shell::Outcome o) { answer->set_value(std::move(o)); })});
  const std::string errors = ::testing::internal::GetCapturedStderr();

  if (!c.expected) {
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(errors, "bridge: dropped a page call that lacked the request key\n");
    return;
  }
  EXPECT_EQ(answer_of(pending), *c.expected);
  EXPECT_EQ(errors, "");
}

const std::string kStatus =
    R"j({"is_connected":false,"active_server":null,"current_latency_ms":0,"quota_used_gb":42.8,)j"
    R"j("quota_total_gb":300.0,"routing_mode":"Dev Registries (GitHub, npm, PyPI)"})j";

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeChecks,
    ::testing::Values(
        BridgeCase{"keyed_call", kKey, kPage, "get_vpn_status", "{}", {}, resolves(kStatus)},
        BridgeCase{"page_path_and_query",
                   kKey,
                   "http://127.0.0.1:1420/a/b?c#d",
                   "get_vpn_status",
                   {},
                   {},
                   resolves(kStatus)},
        BridgeCase{"no_key", "", kPage, "get_vpn_status", "{}", {}, std::nullopt},
        BridgeCase{"wrong_key",
                   "00112233445566778899aabbccddeefe",
                   kPage,
                   "get_vpn_status",
                   "{}",
                   {},
                   std::nullopt},
        BridgeCase{
            "key_prefix", kKey.substr(0, 31), kPage, "get_vpn_status", "{}", {}, std::nullopt},
        BridgeCase{"key_extended", kKey + "0", kPage, "connect_vpn", "{}", {}, std::nullopt},

        BridgeCase{"other_host",
                   kKey,
                   "http://localhost:1420/",
                   "get_servers",
                   "{}",
                   {},
                   rejects("Command get_servers not allowed by ACL")},
        BridgeCase{"other_port",
                   kKey,
                   "http://127.0.0.1:1421/",
                   "get_servers",
                   "{}",
                   {},
                   rejects("Command get_servers not allowed by ACL")},
        BridgeCase{"other_scheme",
                   kKey,
                   "https://127.0.0.1:1420/",
                   "get_servers",
                   "{}",
                   {},
                   rejects("Command get_servers not allowed by ACL")},
        BridgeCase{"user_info_trick",
                   kKey,
                   "http://127.0.0.1:1420@example.com/",
                   "get_servers",
                   "{}",
                   {},
                   rejects("Command get_servers not allowed by ACL")},
        BridgeCase{"blank_page",
                   kKey,
                   "about:blank",
                   "get_servers",
                   "{}",
                   {},
                   rejects("Command get_servers not allowed by ACL")},
        BridgeCase{"no_page",
                   kKey,
                   "",
                   "connect_vpn",
                   "{}",
                   {},
                   rejects("Command connect_vpn not allowed by ACL")},

        BridgeCase{"facility_not_granted",
                   kKey,
                   kPage,
                   "plugin:window|set_title",
                   R"j({"value":"x"})j",
                   {},
                   rejects("Command plugin:window|set_title not allowed by ACL")},
        BridgeCase{"unknown_facility",
                   kKey,
                   kPage,
                   "plugin:teleport|go",
                   "{}",
                   {},
                   rejects("Command plugin:teleport|go not found")},

        BridgeCase{"no_args_is_an_empty_object",
                   kKey,
                   kPage,
                   "ping_server",
                   {},
                   {},
                   rejects("invalid args `serverId` for command `ping_server`: command "
                           "ping_server missing required key serverId")},
        BridgeCase{"bytes_to_a_command_without_args",
                   kKey,
                   kPage,
                   "get_vpn_status",
                   {},
                   "AAEC/w==",
                   resolves(kStatus)},
        BridgeCase{"bytes_where_an_id_is_needed",
                   kKey,
                   kPage,
                   "ping_server",
                   {},
                   "bmQtaGstMDE=",
                   rejects("invalid args `serverId` for command `ping_server`: command "
                           "ping_server expected a value for key serverId but the IPC call used "
                           "a bytes payload")},
        BridgeCase{"broken_base64",
                   kKey,
                   kPage,
                   "get_vpn_status",
                   {},
                   "a*b",
                   rejects("invalid args for command `get_vpn_status`: the byte body is not "
                           "valid base64")},

        // Bounds, checked before anything is parsed: a keyed call over them is refused, a call
        // without the key is still dropped unanswered.
        BridgeCase{"largest_message_taken",
                   kKey,
                   kPage,
                   "ping_server",
                   padded_id_args(shell::kMaxMessageBytes - overhead("ping_server")),
                   {},
                   rejects("Serveur introuvable")},
        BridgeCase{
            "message_one_byte_too_large",
            kKey,
            kPage,
            "ping_server",
            padded_id_args(shell::kMaxMessageBytes + 1 - overhead("ping_server")),
            {},
            rejects("call refused: its message is " + std::to_string(shell::kMaxMessageBytes + 1) +
                    " bytes long, and the bridge takes at most " +
                    std::to_string(shell::kMaxMessageBytes))},
        BridgeCase{"large_message_without_the_key",
                   "",
                   kPage,
                   "ping_server",
                   padded_id_args(shell::kMaxMessageBytes),
                   {},
                   std::nullopt},
        BridgeCase{"large_message_with_a_wrong_key",
                   "00112233445566778899aabbccddeefe",
                   kPage,
                   "ping_server",
                   padded_id_args(shell::kMaxMessageBytes),
                   {},
                   std::nullopt},
        BridgeCase{"deepest_arguments_taken",
                   kKey,
                   kPage,
                   "get_vpn_status",
                   nested_arrays(shell::kMaxArgsNesting),
                   {},
                   resolves(kStatus)},
        BridgeCase{"arguments_one_level_too_deep",
                   kKey,
                   kPage,
                   "get_vpn_status",
                   nested_arrays(shell::kMaxArgsNesting + 1),
                   {},
                   rejects("invalid args for command `get_vpn_status`: the arguments nest deeper "
                           "than " +
                           std::to_string(shell::kMaxArgsNesting) + " levels")},
        BridgeCase{"brackets_inside_strings_do_not_nest",
                   kKey,
                   kPage,
                   "ping_server",
                   R"({"serverId":")" + std::string(1000, '[') + R"(\"{{{{"})",
                   {},
                   rejects("Serveur introuvable")}),
    [](const auto& info) { return info.param.label; });

// The drops of a flood are told at most once a second, as one count, and none goes untold.
TEST(DropReport, TellsTheFirstDropAtOnceAndTheRestAsOneCountASecondLater) {
  using namespace std::chrono_literals;
  using Clock = shell::DropReport::Clock;
  const Clock::time_point t0{};
  shell::DropReport report;
  EXPECT_EQ(report.count(t0 + 5s), "bridge: dropped a page call that lacked the request key\n");
  EXPECT_EQ(report.report_due(), std::nullopt);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(report.count(t0 + 5s + i * 10ms), std::nullopt);
  EXPECT_EQ(report.report_due(), t0 + 6s);
  EXPECT_EQ(report.report(t0 + 5900ms), std::nullopt);
  EXPECT_EQ(report.report(t0 + 6s),
            "bridge: dropped 41 more page calls that lacked the request key\n");
  EXPECT_EQ(report.report(t0 + 9s), std::nullopt);  // nothing new to tell
  EXPECT_EQ(report.count(t0 + 6500ms), std::nullopt);
  EXPECT_EQ(report.report_due(), t0 + 7s);
  // A drop after the second is up tells what was counted with it.
  EXPECT_EQ(report.count(t0 + 7100ms),
            "bridge: dropped 2 more page calls that lacked the request key\n");
  EXPECT_EQ(report.count(t0 + 7200ms), std::nullopt);
  EXPECT_EQ(report.report(t0 + 8100ms),
            "bridge: dropped 1 more page call that lacked the request key\n");
  // After a quiet second the next drop is told at once, as the first was.
  EXPECT_EQ(report.count(t0 + 20s), "bridge: dropped a page call that lacked the request key\n");
  // As the app ends, what is left is told without waiting for its second.
  EXPECT_EQ(report.count(t0 + 20100ms), std::nullopt);
  EXPECT_EQ(report.report_now(), "bridge: dropped 1 more page call that lacked the request key\n");
  EXPECT_EQ(report.report_now(), std::nullopt);
}

// Unreadable JSON is refused with the reader's reason, whatever the command.
TEST_F(BridgeChecks, UnreadableArgumentsAreRefusedWithTheReason) {
  for (const char* text : {"{", "", "[1,]", "{\"serverId\": \"x\"} and more", "\"\\q\""}) {
    auto answer = std::make_shared<std::promise<shell::Outcome>>();
    auto pending = answer->get_future();
    bridge_.deliver(
        {posted(kKey, "get_servers", text), kPage,
         shell::Reply([answer](shell::Outcome o) { answer->set_value(std::move(o)); })});
    const shell::Outcome outcome = answer_of(pending);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.json.starts_with("\"invalid args for command `get_servers`: "))
        << outcome.json;
  }
}

// What reading the posted string makes of it: a message, or nothing (the call is then dropped).
struct ReadCase {
  std::string label;
  std::string text;
  std::optional<shell::Message> expected;
};
void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.label;
}

class MessageReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MessageReading, ReadsTheScriptsLayoutOnly) {
  const ReadCase& c = GetParam();
  const auto read = shell::read_message(c.text);
  ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
  if (!read) return;
  EXPECT_EQ(read->key, c.expected->key);
  EXPECT_EQ(read->name, c.expected->name);
  EXPECT_EQ(read->args_json, c.expected->args_json);
  EXPECT_EQ(read->bytes_base64, c.expected->bytes_base64);
}

shell::Message args_message(std::string name, std::optional<std::string> args,
                            std::optional<std::string> bytes = std::nullopt) {
  return {.key = kKey, .name = std::move(name), .args_json = args, .bytes_base64 = bytes};
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, MessageReading,
    ::testing::Values(
        ReadCase{"arguments", posted(kKey, "ping_server", R"({"serverId":"nd-hk-01"})"),
                 args_message("ping_server", R"({"serverId":"nd-hk-01"})")},
        ReadCase{"byte_body", posted(kKey, "get_servers", {}, "AAEC/w=="),
                 args_message("get_servers", {}, "AAEC/w==")},
        ReadCase{"neither_is_no_arguments", posted(kKey, "get_servers", {}),
                 args_message("get_servers", {})},
        // Whatever follows the name is the arguments' text, read (or refused) later.
        ReadCase{"unreadable_arguments_still_carry_the_key", posted(kKey, "get_servers", "{]}"),
                 args_message("get_servers", "{]}")},
        ReadCase{"escapes_in_the_name", posted(kKey, std::string("a\"b\n\0c", 6), "{}"),
                 args_message(std::string("a\"b\n\0c", 6), "{}")},
        ReadCase{
            "lone_surrogates_become_replacement_characters",
            R"({"key":")" + kKey + R"(","name":"get_servers\ud800","args":{"\udc00":"x\udbff"}})",
            args_message("get_servers\uFFFD", R"({"\ufffd":"x\ufffd"})")},
        ReadCase{"surrogate_pairs_stay",
                 R"({"key":")" + kKey + R"(","name":"\ud83d\ude00","args":"\ud83d\ude00"})",
                 args_message("\U0001F600", R"("\ud83d\ude00")")},
        ReadCase{"an_escaped_backslash_is_not_an_escape",
                 R"({"key":")" + kKey + R"(","name":"\\ud800","args":"\\\ud800"})",
                 args_message("\\ud800", R"("\\\ufffd")")},
        ReadCase{"not_json", "get_servers", std::nullopt}, ReadCase{"empty", "", std::nullopt},
        ReadCase{"another_layout", R"({"name":"get_servers","key":")" + kKey + R"("})",
                 std::nullopt},
        ReadCase{"spaces", R"({ "key":")" + kKey + R"(","name":"get_servers"})", std::nullopt},
        ReadCase{"name_not_a_string", R"({"key":")" + kKey + R"(","name":7,"args":{}})",
                 std::nullopt},
        ReadCase{"unterminated_name", R"({"key":")" + kKey + R"(","name":"get_servers})",
                 std::nullopt},
        // The last brace closes the message; what is left is the arguments' (unreadable) text.
        ReadCase{"no_closing_brace", R"({"key":")" + kKey + R"(","name":"get_servers","args":{})",
                 args_message("get_servers", "{")},
        ReadCase{"no_brace_at_the_end", R"({"key":")" + kKey + R"(","name":"x","args":1)",
                 std::nullopt},
        ReadCase{"another_member", R"({"key":")" + kKey + R"(","name":"x","argz":{}})",
                 std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(RequestKey, Is128RandomBitsInHex) {
  const std::string first = shell::new_request_key(), second = shell::new_request_key();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace qelvar::testing
