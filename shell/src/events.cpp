/*
 * Sends named events to the page as small scripts, through whatever function connect last stored.
 * emit checks the name and payload before event_script pastes them in unescaped. With no function
 * connected, a valid event is silently discarded, but a bad one still throws.
 */
#include "shell/events.hpp"

#include <stdexcept>

#include "shell/json.hpp"

namespace shell {
namespace {

bool is_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// "tick" and "1" call window.__bridgeEvent("tick", 1), or do nothing while the page has not
// defined that function.
std::string event_script(std::string_view name, std::string_view payload) {
  // The name needs no escaping (see is_event_name), and JSON text is a JavaScript expression.
  std::string script = "window.__bridgeEvent && window.__bridgeEvent(\"";
  script.append(name).append("\", ").append(payload).append(");");
  return script;
}

void Events::emit(std::string_view name, std::string_view payload) const {
  if (!is_event_name(name))
    throw std::invalid_argument("event name \"" + std::string(name) + "\" is not allowed");
  if (!Json::accept(payload))
    throw std::invalid_argument("the payload of event " + std::string(name) + " is not JSON");
  std::string script = event_script(name, payload);
  // Held through the delivery, so connect on another thread waits and cannot replace the function
  // during its call.
  std::lock_guard hold(mutex_);
  if (deliver_) deliver_(std::move(script));
}

void Events::connect(Deliver deliver) {
  std::lock_guard hold(mutex_);
  deliver_ = std::move(deliver);
}

Events& Events::none() {
  static Events nowhere;
  return nowhere;
}

}  // namespace shell
