// Timer accuracy under load: 1000 connect_vpn calls started together through the router, and how
// long each took from call to answer. The baseline is the same number of bare Asio timers of the
// same wait on a pool of as many workers. Rounds alternate between the two; each round's figures
// (ms) are printed as one JSON object. The engine's console lines go to /dev/null.
//   timer_bench [rounds]

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "router.hpp"
#include "shell/handler.hpp"
#include "state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 1000;

// When each of kCalls calls was made and answered; answers may come from any worker.
struct Latencies {
  std::vector<Clock::time_point> called = std::vector<Clock::time_point>(kCalls);
  std::vector<Clock::time_point> answered = std::vector<Clock::time_point>(kCalls);
  std::atomic<int> left{kCalls};
  std::atomic<int> failed{0};

  void answer(int call, bool ok) {
    answered[call] = Clock::now();
    if (!ok) failed.fetch_add(1);
    if (left.fetch_sub(1) == 1) left.notify_one();
  }
  void wait() {
    for (int n; (n = left.load()) != 0;) left.wait(n);
  }
  void append_ms(std::vector<double>& to) const {
    for (int i = 0; i < kCalls; ++i)
      to.push_back(std::chrono::duration<double, std::milli>(answered[i] - called[i]).count());
  }
};

// The app as startup builds it, kept across rounds as a running app keeps it.
struct App {
  App() {
    state.manage<qelvar::AppState>(qelvar::initial_status(), qelvar::seed_servers());
    runtime.executor();  // workers up before the first call
  }

  shell::ManagedState state;
  shell::Runtime runtime;
  shell::Services services{state, runtime};
};

void connect_round(App& app, std::vector<double>& ms, int& failed) {
  const shell::Json args = {{"serverId", "nd-jp-01"}};
  Latencies latencies;
  for (int i = 0; i < kCalls; ++i) {
    latencies.called[i] = Clock::now();
    shell::Call call{"connect_vpn", args, shell::Reply([&latencies, i](shell::Outcome outcome) {
                       latencies.answer(i, outcome.ok);
                     })};
    qelvar::route_command(call, app.services);
  }
  latencies.wait();
  latencies.append_ms(ms);
  failed += latencies.failed;
}

void bare_timer_round(asio::thread_pool& pool, std::vector<double>& ms) {
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  Latencies latencies;
  for (int i = 0; i < kCalls; ++i) {
    latencies.called[i] = Clock::now();
    timers.push_back(std::make_unique<asio::steady_timer>(pool, qelvar::kConnectWait));
    timers.back()->async_wait([&latencies, i](std::error_code) { latencies.answer(i, true); });
  }
  latencies.wait();
  latencies.append_ms(ms);
}

nlohmann::json summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double fraction) { return ms[size_t(fraction * double(ms.size() - 1))]; };
  return {{"count", ms.size()},
          {"min", ms.front()},
          {"p50", at(0.50)},
          {"p99", at(0.99)},
          {"max", ms.back()}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  // The results go where stdout pointed; the engine's lines go nowhere.
  std::FILE* results = fdopen(dup(STDOUT_FILENO), "w");
  if (!results || !std::freopen("/dev/null", "w", stdout)) return 1;

  App app;
  asio::thread_pool pool(shell::Runtime::worker_count());
  nlohmann::json ours = nlohmann::json::array(), baseline = nlohmann::json::array();
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> bare_ms, connect_ms;
    bare_timer_round(pool, bare_ms);
    connect_round(app, connect_ms, failed);
    baseline.push_back(summary(std::move(bare_ms)));
    ours.push_back(summary(std::move(connect_ms)));
  }

  nlohmann::json report = {
      {"calls_per_round", kCalls}, {"rounds", rounds}, {"wait_ms", qelvar::kConnectWait.count()},
      {"failed", failed},          {"ours", ours},     {"baseline", baseline}};
  std::fprintf(results, "%s\n", report.dump(2).c_str());
  return failed ? 1 : 0;
}
