// The bridge's origin check when the page origin is a release's, on the app's own scheme: the same
// check as for a development address, through the real bridge and router.

#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "shell/bridge.hpp"

namespace qelvar::testing {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";

class ReleaseOrigin : public CallFixture {
 protected:
  // What a get_vpn_status call from `page_uri` is answered.
  shell::Outcome status_from(const std::string& page_uri) {
    auto answer = std::make_shared<std::promise<shell::Outcome>>();
    auto pending = answer->get_future();
    bridge_.deliver(
        {R"({"key":")" + kKey + R"(","name":"get_vpn_status","args":{}})", page_uri,
         shell::Reply([answer](shell::Outcome o) { answer->set_value(std::move(o)); })});
    return answer_of(pending);
  }

  shell::AccessTable access_{.facilities = shell::shell_facilities(), .grants = {}};
  shell::Bridge bridge_{
      kKey, *shell::Url::parse("qelvar://app/"), "main", access_, route_command, services_};
};

TEST_F(ReleaseOrigin, OnlyTheAppsOwnOriginReachesTheCommands) {
  const std::pair<std::string, bool> cases[] = {
      {"qelvar://app/", true},
      {"qelvar://app/index.html?x=1#y", true},
      {"qelvar://app", true},
      {"http://127.0.0.1:1420/", false},  // the development address is another origin here
      {"https://app/", false},
      {"qelvar://other/", false},
      {"qelvar://app.other/", false},
      {"qelvar://application/", false},
      {"qelvar://app:1420/", false},
      {"qelvar://app@evil/", false},
      {"other://app/", false},
      {"blob:qelvar://app/1234", false},
      {"about:blank", false},  // the shell's own waiting and error pages
      {"", false},
  };
  for (const auto& [page_uri, allowed] : cases) {
    const shell::Outcome answer = status_from(page_uri);
    EXPECT_EQ(answer.ok, allowed) << page_uri << ": " << answer.json;
    if (!allowed) {
      EXPECT_EQ(answer, rejects("Command get_vpn_status not allowed by ACL")) << page_uri;
    }
  }
}

}  // namespace
}  // namespace qelvar::testing
