// The native core without a window: the immediate commands through the router, JSON writing
// included, and ping_server tasks through the runtime. Each has a baseline that does only what the
// same answer needs: the JSON built by a plain nlohmann::json dump, tasks spawned on a bare Asio
// pool.

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "router.hpp"
#include "shell/handler.hpp"
#include "state.hpp"

namespace {

using qelvar::ServerNode;

// A fresh application as startup builds it.
struct App {
  App() { state.manage<qelvar::AppState>(qelvar::initial_status(), qelvar::seed_servers()); }

  shell::ManagedState state;
  shell::Runtime runtime;
  shell::Services services{state, runtime};
};

// Counts answers down from a batch size, so the caller can wait for the last one.
class Countdown {
 public:
  void reset(int count) { left_ = count; }
  void done() {
    if (left_.fetch_sub(1) == 1) left_.notify_one();
  }
  void wait() {
    for (int left; (left = left_.load()) != 0;) left_.wait(left);
  }

 private:
  std::atomic<int> left_{0};
};

// The router's answers for a name, each written into `answer`, whose buffer is allocated once.
void route_immediate(benchmark::State& bench, const char* name) {
  App app;
  std::string answer;
  answer.reserve(4096);
  for (auto _ : bench) {
    shell::Call call{name, shell::Json::object(),
                     shell::Reply([&answer](shell::Outcome outcome) { answer = outcome.json; })};
    qelvar::route_command(call, app.services);
  }
  benchmark::DoNotOptimize(answer);
  bench.counters["bytes"] = double(answer.size());
}

void BM_route_get_servers(benchmark::State& bench) {
  route_immediate(bench, "get_servers");
}
void BM_route_get_vpn_status(benchmark::State& bench) {
  route_immediate(bench, "get_vpn_status");
}

// The baseline's records: the same values in plain structs, written by nlohmann::json's own
// macro and default dump. Floats are widened through their shortest text so that both sides write
// the same numbers.
struct PlainNode {
  std::string id, name, location, ip;
  std::uint16_t port;
  std::uint32_t latency_ms;
  bool is_recommended;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PlainNode, id, name, location, ip, port, latency_ms,
                                   is_recommended)

struct PlainStatus {
  bool is_connected;
  std::optional<PlainNode> active_server;
  std::uint32_t current_latency_ms;
  double quota_used_gb, quota_total_gb;
  std::string routing_mode;
};

// As the macro writes it; the macro has no std::optional.
void to_json(nlohmann::json& json, const PlainStatus& status) {
  json["is_connected"] = status.is_connected;
  json["active_server"] = status.active_server ? nlohmann::json(*status.active_server) : nullptr;
  json["current_latency_ms"] = status.current_latency_ms;
  json["quota_used_gb"] = status.quota_used_gb;
  json["quota_total_gb"] = status.quota_total_gb;
  json["routing_mode"] = status.routing_mode;
}

double widened(float value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

std::vector<PlainNode> plain_servers() {
  std::vector<PlainNode> plain;
  for (const ServerNode& node : qelvar::seed_servers())
    plain.push_back({node.id, node.name, node.location, node.ip, node.port, node.latency_ms,
                     node.is_recommended});
  return plain;
}

PlainStatus plain_status() {
  const qelvar::VpnStatus status = qelvar::initial_status();
  return {status.is_connected,
          std::nullopt,
          status.current_latency_ms,
          widened(status.quota_used_gb),
          widened(status.quota_total_gb),
          status.routing_mode};
}

template <class Record>
void plain_dump(benchmark::State& bench, const Record& record) {
  std::string answer;
  answer.reserve(4096);
  for (auto _ : bench) answer = nlohmann::json(record).dump();
  benchmark::DoNotOptimize(answer);
  bench.counters["bytes"] = double(answer.size());
}

void BM_plain_get_servers(benchmark::State& bench) {
  plain_dump(bench, plain_servers());
}
void BM_plain_get_vpn_status(benchmark::State& bench) {
  plain_dump(bench, plain_status());
}

constexpr int kTaskBatch = 20000;

// ping_server calls through the router, a batch at a time, until every one has answered.
void BM_route_ping_server(benchmark::State& bench) {
  App app;
  app.runtime.executor();  // start the workers outside the measurement
  const shell::Json args = {{"serverId", "nd-hk-01"}};
  Countdown answers;
  std::atomic<int> wrong{0};
  for (auto _ : bench) {
    answers.reset(kTaskBatch);
    for (int i = 0; i < kTaskBatch; ++i) {
      shell::Call call{"ping_server", args, shell::Reply([&](shell::Outcome outcome) {
                         if (outcome.json != "18") wrong.fetch_add(1);
                         answers.done();
                       })};
      qelvar::route_command(call, app.services);
    }
    answers.wait();
  }
  if (wrong) bench.SkipWithError("a ping_server call got a wrong answer");
  bench.SetItemsProcessed(bench.iterations() * kTaskBatch);
}

asio::awaitable<void> count_down(Countdown* answers) {
  answers->done();
  co_return;
}

// The floor under it: trivial coroutines on a bare pool with as many workers.
void BM_plain_co_spawn(benchmark::State& bench) {
  asio::thread_pool pool(shell::Runtime::worker_count());
  Countdown answers;
  for (auto _ : bench) {
    answers.reset(kTaskBatch);
    for (int i = 0; i < kTaskBatch; ++i) asio::co_spawn(pool, count_down(&answers), asio::detached);
    answers.wait();
  }
  bench.SetItemsProcessed(bench.iterations() * kTaskBatch);
}

// Both sides must write the same JSON, or the comparison means nothing.
bool same_answers() {
  App app;
  auto answer_of = [&](const char* name) {
    std::string text;
    shell::Call call{name, shell::Json::object(),
                     shell::Reply([&text](shell::Outcome outcome) { text = outcome.json; })};
    qelvar::route_command(call, app.services);
    return nlohmann::json::parse(text);
  };
  return answer_of("get_servers") == nlohmann::json(plain_servers()) &&
         answer_of("get_vpn_status") == nlohmann::json(plain_status());
}

}  // namespace

BENCHMARK(BM_route_get_servers);
BENCHMARK(BM_plain_get_servers);
BENCHMARK(BM_route_get_vpn_status);
BENCHMARK(BM_plain_get_vpn_status);
BENCHMARK(BM_route_ping_server)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_co_spawn)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!same_answers()) {
    std::fputs("core_bench: the router's JSON and the baseline's differ\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
