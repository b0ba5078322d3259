#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/events.hpp"
#include "state.hpp"

namespace qelvar {

// A command's value, or the error text the page receives as the rejection.
template <class T>
using Result = std::variant<T, std::string>;

inline constexpr char kPoisonedLock[] = "poisoned lock: another task failed inside";
inline constexpr char kConnectUnknownServer[] = "Serveur non trouv\u00e9";
inline constexpr char kPingUnknownServer[] = "Serveur introuvable";

inline constexpr std::chrono::milliseconds kConnectWait{450};
inline constexpr std::chrono::milliseconds kDisconnectWait{200};

// The event that carries each new status to the page, whoever changed it: the status as
// get_vpn_status reads it.
inline constexpr char kStatusEvent[] = "vpn_status";

// The simulated tunnel engine. No command opens a socket: a connect is a console line, a timer
// wait and a status update, which `events` carries to the page. The coroutines take `state` and
// `events` by reference; their caller keeps both alive until they finish.
Result<std::vector<ServerNode>> get_servers(AppState& state);
Result<VpnStatus> get_vpn_status(AppState& state);
Result<std::uint32_t> ping_server(const std::string& server_id, AppState& state);
asio::awaitable<Result<VpnStatus>> connect_vpn(std::string server_id, AppState& state,
                                               const shell::Events& events);
asio::awaitable<Result<VpnStatus>> disconnect_vpn(AppState& state, const shell::Events& events);

// `text` with its line and direction controls spelled out as escapes (\n, \u001b, \u2028,
// \u202e, ...) and any byte that is not UTF-8 as \xNN, so that whatever a page sends can never
// split or forge a console line, nor turn its text around in a terminal.
std::string with_visible_controls(std::string_view text);

}  // namespace qelvar
