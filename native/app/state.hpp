#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/guarded.hpp"

namespace qelvar {

// One entry of the server catalogue. Address, port and latency are stored figures the page shows;
// nothing here connects to them.
struct ServerNode {
  std::string id;
  std::string name;
  std::string location;
  std::string ip;
  std::uint16_t port = 0;
  std::uint32_t latency_ms = 0;
  bool is_recommended = false;
};

// The tunnel status. Connected exactly when `active_server` holds a node, and then
// `current_latency_ms` is that node's latency.
struct VpnStatus {
  bool is_connected = false;
  std::optional<ServerNode> active_server;
  std::uint32_t current_latency_ms = 0;
  float quota_used_gb = 0.0f;
  float quota_total_gb = 0.0f;
  std::string routing_mode;
};

// The one shared state: the status and the catalogue, each behind its own lock.
struct AppState {
  AppState(VpnStatus initial, std::vector<ServerNode> catalogue)
      : status(std::move(initial)), servers(std::move(catalogue)) {}

  shell::Guarded<VpnStatus> status;
  shell::Guarded<std::vector<ServerNode>> servers;
};

std::vector<ServerNode> seed_servers();
VpnStatus initial_status();

// The page's JSON: keys in field order, 32-bit floats written at their own precision.
using RecordJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                        std::int64_t, std::uint64_t, float>;

void to_json(RecordJson& json, const ServerNode& node);
void to_json(RecordJson& json, const VpnStatus& status);

// Compact JSON text of a record, or of a list of them.
template <class Record>
std::string to_json_text(const Record& record) {
  return RecordJson(record).dump();
}

}  // namespace qelvar
