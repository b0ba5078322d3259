#pragma once

#include "shell/handler.hpp"

namespace qelvar {

// The command handler: maps a page call to one of the five commands. `get_servers` and
// `get_vpn_status` are answered before it returns; `connect_vpn`, `disconnect_vpn` and
// `ping_server` run as tasks on the runtime and answer when they finish. Returns false, leaving the
// call untouched, for any other name.
bool route_command(shell::Call& call, shell::Services& services);

}  // namespace qelvar
