/*
 * Words the refusals for commands and passes a call to its handler; an empty handler and one
 * returning false both give "not found".
 */
#include "shell/handler.hpp"

namespace shell {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

void dispatch(Call call, const CommandHandler& handler, Services& services) {
  if (!handler || !handler(call, services)) call.reply.fail(command_not_found(call.name));
}

}  // namespace shell
