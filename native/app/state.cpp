/*
 * Supplies the starting catalogue and tunnel status by value, and turns both record types into
 * JSON objects for the page. The to_json overloads are found by argument-dependent lookup when
 * to_json_text builds a RecordJson, and the status overload reaches the node one the same way for
 * its active server.
 */
#include "state.hpp"

namespace qelvar {

// The recommended flag is set by hand, not derived from latency: Hong Kong has the lowest figure,
// 18, yet is not recommended.
std::vector<ServerNode> seed_servers() {
  return {
      {"nd-de-01", "Nuremberg Direct (POC)", "Nuremberg, Allemagne", "203.0.113.10", 8443, 32,
       true},
      {"nd-jp-01", "Tokyo CN2 GIA", "Tokyo, Japon", "203.0.113.20", 443, 28, true},
      {"nd-hk-01", "Hong Kong Latency Edge", "Hong Kong, SAR", "203.0.113.30", 443, 18, false},
      {"nd-sg-01", "Singapour Diversit\u00e9", "Singapour", "203.0.113.40", 443, 35, false},
  };
}

VpnStatus initial_status() {
  return {
      .is_connected = false,
      .active_server = std::nullopt,
      .current_latency_ms = 0,
      .quota_used_gb = 42.8f,
      .quota_total_gb = 300.0f,
      .routing_mode = "Dev Registries (GitHub, npm, PyPI)",
  };
}

namespace {

// An object whose members are appended in the order given. The keys are distinct by construction,
// so the map's look-up before each insert, and its regrowth, are skipped.
RecordJson::object_t& members_of(RecordJson& json, size_t count) {
  // Must precede get_ref, which throws when the value is not already an object.
  json = RecordJson::object();
  auto& members = json.get_ref<RecordJson::object_t&>();
  members.reserve(count);
  return members;
}

}  // namespace

void to_json(RecordJson& json, const ServerNode& node) {
  auto& members = members_of(json, 7);
  members.emplace_back("id", node.id);
  members.emplace_back("name", node.name);
  members.emplace_back("location", node.location);
  members.emplace_back("ip", node.ip);
  members.emplace_back("port", node.port);
  members.emplace_back("latency_ms", node.latency_ms);
  members.emplace_back("is_recommended", node.is_recommended);
}

void to_json(RecordJson& json, const VpnStatus& status) {
  auto& members = members_of(json, 6);
  members.emplace_back("is_connected", status.is_connected);
  // The key is written even when disconnected, with null as its value.
  members.emplace_back("active_server",
                       status.active_server ? RecordJson(*status.active_server) : nullptr);
  members.emplace_back("current_latency_ms", status.current_latency_ms);
  // Stored as a float, 42.8f prints as 42.8; widened to double it would print as
  // 42.79999923706055.
  members.emplace_back("quota_used_gb", status.quota_used_gb);
  members.emplace_back("quota_total_gb", status.quota_total_gb);
  members.emplace_back("routing_mode", status.routing_mode);
}

}  // namespace qelvar
