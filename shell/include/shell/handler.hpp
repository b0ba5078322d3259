#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/call.hpp"
#include "shell/events.hpp"
#include "shell/managed_state.hpp"
#include "shell/runtime.hpp"

namespace shell {

// What the shell lends a command handler for each call.
struct Services {
  ManagedState& state;
  Runtime& runtime;
  const Events& events = Events::none();  // to the page, for changes it did not ask for
};

// The application's command handler. It returns true when it took the call, and then answers it
// exactly once, now or from a task. It returns false, leaving the call untouched, for a name it
// does not know; the bridge then answers with command_not_found().
using CommandHandler = std::function<bool(Call& call, Services& services)>;

// The bridge's rejection texts, shared by the bridge and anyone who answers in its place.
std::string command_not_found(std::string_view name);
std::string command_not_allowed(std::string_view name);

// Hands `call` to `handler` and answers the names it declines.
void dispatch(Call call, const CommandHandler& handler, Services& services);

}  // namespace shell
