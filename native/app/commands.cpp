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

// Code points that end a line or turn the direction of text for some reader of the console: the
// C0 and C1 controls and DEL, the Unicode line and paragraph separators, and the bidirectional
// marks, embeddings, overrides and isolates. A terminal or a log reader that honours them would
// show a line other than the one written.
bool is_line_or_direction_control(char32_t point) {
  return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x061c || point == 0x200e ||
         point == 0x200f || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// The code point of the UTF-8 sequence at the start of `text` and its length in bytes, or a
// length of 0 when the bytes there are no well-formed sequence.
std::pair<char32_t, size_t> next_code_point(std::string_view text) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  const size_t length = lead >= 0xf0 && lead <= 0xf4   ? 4
                        : lead >= 0xe0                 ? 3
                        : lead >= 0xc2 && lead <= 0xdf ? 2
                                                       : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  char32_t point = lead & (0x7f >> length);
  for (size_t at = 1; at < length; ++at) {
    if ((byte(at) & 0xc0) != 0x80) return {0, 0};
    point = point << 6 | (byte(at) & 0x3f);
  }
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
    return {0, 0};
  return {point, length};
}

}  // namespace

std::string with_visible_controls(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  while (!text.empty()) {
    const auto [point, length] = next_code_point(text);
    char escape[12];
    if (length == 0) {
      // Not UTF-8: the byte is shown, not passed on for a terminal to make something of.
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[0]));
      visible += escape;
      text.remove_prefix(1);
      continue;
    }
    switch (point) {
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
        if (is_line_or_direction_control(point)) {
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
          visible += escape;
        } else {
          visible.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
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
