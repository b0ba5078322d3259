#include "commands.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/runtime.hpp"

namespace qelvar {
namespace {

// Runs `use` on the value behind `guarded` while holding its lock, and returns what `use` gives:
// always a copy, never a reference into the state.
template <class T, class Use>
auto with_lock(shell::Guarded<T>& guarded, Use use) -> Result<decltype(use(std::declval<T&>()))> {
  auto value = guarded.lock();
  if (value.poisoned()) return std::string(kPoisonedLock);
  return use(*value);
}

// What `take` reads from the catalogue node whose id has exactly the bytes of `server_id`, or
// nothing when no node has it.
template <class Take>
auto find_server(AppState& state, std::string_view server_id, Take take) {
  return with_lock(state.servers, [&](const std::vector<ServerNode>& servers) {
    using Taken = decltype(take(servers.front()));
    for (const ServerNode& node : servers)
      if (node.id == server_id) return std::optional<Taken>(take(node));
    return std::optional<Taken>();
  });
}

// One whole "[Qelvar Engine] " line, flushed at once so that lines from parallel tasks never mix
// and a pipe sees each line as it happens.
void print_engine_line(std::string_view message) {
  std::string line = "[Qelvar Engine] ";
  line.append(message);
  line.push_back('\n');
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// Every change of the status goes through here. The page learns the new status as an event,
// emitted under the lock so that events keep the order of the changes.
template <class Change>
Result<VpnStatus> change_status(AppState& state, const shell::Events& events, Change change) {
  return with_lock(state.status, [&](VpnStatus& status) {
    change(status);
    events.emit(kStatusEvent, to_json_text(status));
    return status;
  });
}

}  // namespace

std::string with_visible_controls(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\b':
        visible += "\\b";
        break;
      case '\t':
        visible += "\\t";
        break;
      case '\n':
        visible += "\\n";
        break;
      case '\f':
        visible += "\\f";
        break;
      case '\r':
        visible += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          visible += escape;
        } else {
          visible.push_back(c);
        }
    }
  }
  return visible;
}

Result<std::vector<ServerNode>> get_servers(AppState& state) {
  return with_lock(state.servers, [](const std::vector<ServerNode>& servers) { return servers; });
}

Result<VpnStatus> get_vpn_status(AppState& state) {
  return with_lock(state.status, [](const VpnStatus& status) { return status; });
}

Result<std::uint32_t> ping_server(const std::string& server_id, AppState& state) {
  auto found =
      find_server(state, server_id, [](const ServerNode& node) { return node.latency_ms; });
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  const auto& latency = std::get<std::optional<std::uint32_t>>(found);
  if (!latency) return std::string(kPingUnknownServer);
  return *latency;
}

asio::awaitable<Result<VpnStatus>> connect_vpn(std::string server_id, AppState& state,
                                               const shell::Events& events) {
  print_engine_line("Connecting to server node: " + with_visible_controls(server_id));

  auto found = find_server(state, server_id, [](const ServerNode& node) { return node; });
  if (auto* error = std::get_if<std::string>(&found)) co_return *error;
  std::optional<ServerNode> node = std::get<std::optional<ServerNode>>(std::move(found));
  if (!node) co_return std::string(kConnectUnknownServer);

  co_await shell::sleep_for(kConnectWait);

  co_return change_status(state, events, [&](VpnStatus& status) {
    status.is_connected = true;
    status.current_latency_ms = node->latency_ms;
    status.active_server = std::move(*node);
  });
}

asio::awaitable<Result<VpnStatus>> disconnect_vpn(AppState& state, const shell::Events& events) {
  print_engine_line("Disconnecting tunnel...");

  co_await shell::sleep_for(kDisconnectWait);

  co_return change_status(state, events, [](VpnStatus& status) {
    status.is_connected = false;
    status.current_latency_ms = 0;
    status.active_server.reset();
  });
}

}  // namespace qelvar
