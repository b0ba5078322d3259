/*
 * Matches a page's call to a command by exact name and turns the command's result into an Outcome
 * for the reply. The two plain reads are answered before route_command returns; connect,
 * disconnect and ping become coroutines on the runtime and take the reply with them. Arguments are
 * checked inside those coroutines, so a bad serverId is rejected through the same reply as any
 * other error.
 */
#include "router.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "commands.hpp"

namespace qelvar {
namespace {

using shell::Outcome;

// T must not be std::string, or the variant would hold the same type twice and get_if would not
// compile. Integers skip the JSON writer: a latency of 18 becomes the text 18. A bool would count
// as integral too and come out as 1 or 0.
template <class T>
Outcome to_outcome(const Result<T>& result) {
  if (auto* error = std::get_if<std::string>(&result)) return Outcome::failure(*error);
  if constexpr (std::is_integral_v<T>)
    return Outcome::success(std::to_string(std::get<T>(result)));
  else
    return Outcome::success(to_json_text(std::get<T>(result)));
}

// How the JSON reader names a value of the wrong type in its "invalid type" message.
std::string describe(const shell::Json& value) {
  using Type = shell::Json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean `" + value.dump() + "`";
    case Type::number_integer:
    case Type::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Type::number_float:
      return "floating point `" + value.dump() + "`";
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    default:
      return "string " + value.dump();
  }
}

// The `serverId` text exactly as sent, or the rejection for arguments that do not carry one.
std::variant<std::string, Outcome> server_id_arg(std::string_view command,
                                                 const shell::Args& args) {
  const std::string key = "serverId";
  auto invalid = [&](const std::string& detail) {
    return Outcome::failure("invalid args `" + key + "` for command `" + std::string(command) +
                            "`: " + detail);
  };
  // Must come before the std::get below, which throws when the variant holds bytes.
  if (std::holds_alternative<shell::Bytes>(args))
    return invalid("command " + std::string(command) + " expected a value for key " + key +
                   " but the IPC call used a bytes payload");

  const auto& json = std::get<shell::Json>(args);
  // An array, a number or null as the whole payload counts as a missing key. An object with
  // serverId set to null does have the key and fails the string check instead, as "invalid type:
  // null, expected a string".
  auto found = json.is_object() ? json.find(key) : json.end();
  if (found == json.end())
    return invalid("command " + std::string(command) + " missing required key " + key);
  if (!found->is_string())
    return invalid("invalid type: " + describe(*found) + ", expected a string");
  return found->get<std::string>();
}

// args and state are taken by value so that the coroutine frame owns them across the connect wait;
// events is only a reference and must outlive the task.
asio::awaitable<Outcome> connect_task(shell::Args args, std::shared_ptr<AppState> state,
                                      const shell::Events& events) {
  auto server_id = server_id_arg("connect_vpn", args);
  if (auto* rejection = std::get_if<Outcome>(&server_id)) co_return std::move(*rejection);
  co_return to_outcome(
      co_await connect_vpn(std::get<std::string>(std::move(server_id)), *state, events));
}

asio::awaitable<Outcome> disconnect_task(std::shared_ptr<AppState> state,
                                         const shell::Events& events) {
  co_return to_outcome(co_await disconnect_vpn(*state, events));
}

// Never suspends: the lookup runs straight through on the runtime, under the catalogue lock.
asio::awaitable<Outcome> ping_task(shell::Args args, std::shared_ptr<AppState> state) {
  auto server_id = server_id_arg("ping_server", args);
  if (auto* rejection = std::get_if<Outcome>(&server_id)) co_return std::move(*rejection);
  co_return to_outcome(ping_server(std::get<std::string>(server_id), *state));
}

}  // namespace

// True means the call has been answered or its reply handed to a task. False, for an unknown name,
// leaves reply and args unmoved for the caller.
bool route_command(shell::Call& call, shell::Services& services) {
  const std::string_view name = call.name;
  auto state = services.state.get<AppState>();

  if (name == "get_servers") {
    call.reply.send(to_outcome(get_servers(*state)));
  } else if (name == "get_vpn_status") {
    call.reply.send(to_outcome(get_vpn_status(*state)));
  } else if (name == "connect_vpn") {
    // cref passes the events object by reference instead of as a copy; name stays valid because
    // only reply and args are moved out of the call.
    services.runtime.spawn(std::move(call.reply), connect_task, std::move(call.args), state,
                           std::cref(services.events));
  } else if (name == "disconnect_vpn") {
    services.runtime.spawn(std::move(call.reply), disconnect_task, state,
                           std::cref(services.events));
  } else if (name == "ping_server") {
    services.runtime.spawn(std::move(call.reply), ping_task, std::move(call.args), state);
  } else {
    return false;
  }
  return true;
}

}  // namespace qelvar
