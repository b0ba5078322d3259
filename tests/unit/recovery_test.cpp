// When the window stops reloading a page whose web process keeps dying, and the shell's own pages.

#include <gtest/gtest.h>

#include "shell/recovery.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

struct DeathsCase {
  std::string label;
  std::vector<std::chrono::milliseconds> deaths;  // since the first one
  std::vector<bool> reloads;                      // the answer to each
};
void PrintTo(const DeathsCase& c, std::ostream* out) {
  *out << c.label;
}

class Deaths : public ::testing::TestWithParam<DeathsCase> {};

TEST_P(Deaths, ReloadUnlessThirdWithinThirtySeconds) {
  const DeathsCase& c = GetParam();
  ProcessDeaths deaths;
  const auto start = ProcessDeaths::Clock::time_point() + 1000h;
  std::vector<bool> reloads;
  for (auto at : c.deaths) reloads.push_back(deaths.reload_after(start + at));
  EXPECT_EQ(reloads, c.reloads);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Deaths,
    ::testing::Values(
        DeathsCase{"one", {0ms}, {true}}, DeathsCase{"two_at_once", {0ms, 0ms}, {true, true}},
        DeathsCase{"three_at_once", {0ms, 0ms, 0ms}, {true, true, false}},
        DeathsCase{"third_just_inside", {0ms, 10s, 29999ms}, {true, true, false}},
        DeathsCase{"third_just_outside", {0ms, 10s, 30s}, {true, true, true}},
        DeathsCase{"spaced_out", {0ms, 20s, 40s, 60s, 80s}, {true, true, true, true, true}},
        DeathsCase{"fourth_soon_after", {0ms, 1s, 2s, 3s}, {true, true, false, false}},
        // After the error page, the count goes on sliding: deaths long after are reloaded again.
        DeathsCase{"later_recovers", {0ms, 1s, 2s, 40s}, {true, true, false, true}},
        DeathsCase{"window_slides", {0ms, 20s, 35s, 45s}, {true, true, true, false}}),
    [](const auto& info) { return info.param.label; });

TEST(WaitingPage, SaysWhatIsMissingAndHowToStartIt) {
  const std::string page = waiting_page("http://127.0.0.1:1420/");
  for (const char* text :
       {"<html lang=\"fr\">", "serveur de développement", "<code>http://127.0.0.1:1420/</code>",
        "<code>scripts/run</code>", "<code>npx vite</code>", "chaque seconde"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  // No script: it needs none, and it must not reach the bridge.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(CrashedPage, OffersARetryLinkToThePage) {
  const std::string page = crashed_page("qelvar://app/");
  EXPECT_NE(page.find("<a class=\"button\" autofocus href=\"qelvar://app/\">Réessayer</a>"),
            std::string::npos);
  EXPECT_NE(page.find("3 fois en moins de 30 secondes"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// French typography, as on the page itself: one apostrophe (’), and no breaking space before
// double punctuation, which would let the sign start a line of its own.
TEST(ShellPages, FollowFrenchTypography) {
  for (const std::string& page : {waiting_page("http://127.0.0.1:1420/"), crashed_page("x")}) {
    EXPECT_EQ(page.find('\''), std::string::npos);
    for (const char* breaking : {" :", " ;", " !", " ?"})
      EXPECT_EQ(page.find(breaking), std::string::npos) << breaking;
  }
}

TEST(ShellPages, EscapeTheAddress) {
  const std::string address = "http://x/\"><script>alert(1)</script>&";
  for (const std::string& page : {waiting_page(address), crashed_page(address)}) {
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;"), std::string::npos);
  }
}

}  // namespace
}  // namespace shell
