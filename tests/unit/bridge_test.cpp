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
  bridge_.deliver({{c.key, c.name, c.args_json, c.bytes_base64},
                   c.page_uri,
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
                           "valid base64")}),
    [](const auto& info) { return info.param.label; });

// Unreadable JSON is refused with the reader's reason, whatever the command.
TEST_F(BridgeChecks, UnreadableArgumentsAreRefusedWithTheReason) {
  for (const char* text : {"{", "", "{\"serverId\": \"\\ud800\"}", "[1,]"}) {
    auto answer = std::make_shared<std::promise<shell::Outcome>>();
    auto pending = answer->get_future();
    bridge_.deliver(
        {{kKey, "get_servers", text, {}}, kPage, shell::Reply([answer](shell::Outcome o) {
           answer->set_value(std::move(o));
         })});
    const shell::Outcome outcome = answer_of(pending);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.json.starts_with("\"invalid args for command `get_servers`: "))
        << outcome.json;
  }
}

TEST(RequestKey, Is128RandomBitsInHex) {
  const std::string first = shell::new_request_key(), second = shell::new_request_key();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace qelvar::testing
