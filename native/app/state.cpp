#include "state.hpp"

namespace qelvar {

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

void to_json(RecordJson& json, const ServerNode& node) {
  json = RecordJson::object();
  json["id"] = node.id;
  json["name"] = node.name;
  json["location"] = node.location;
  json["ip"] = node.ip;
  json["port"] = node.port;
  json["latency_ms"] = node.latency_ms;
  json["is_recommended"] = node.is_recommended;
}

void to_json(RecordJson& json, const VpnStatus& status) {
  json = RecordJson::object();
  json["is_connected"] = status.is_connected;
  json["active_server"] = status.active_server ? RecordJson(*status.active_server) : nullptr;
  json["current_latency_ms"] = status.current_latency_ms;
  json["quota_used_gb"] = status.quota_used_gb;
  json["quota_total_gb"] = status.quota_total_gb;
  json["routing_mode"] = status.routing_mode;
}

}  // namespace qelvar
