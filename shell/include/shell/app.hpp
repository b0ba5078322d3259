#pragma once

#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/handler.hpp"
#include "shell/run_error.hpp"

namespace shell {

// Puts an application together: its managed state and its command handler, then the window and
// the event loop that `run` starts.
class Builder {
 public:
  // Takes ownership of `value`; false if a value of that type is already managed.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    return state_.manage(std::move(value));
  }

  // Replaces the default handler, which knows no command.
  Builder& invoke_handler(CommandHandler handler);

  // Opens the configured window on the page origin and runs the event loop on the calling thread,
  // which must be the process's main thread. When the application quits, the process ends with
  // status 0 and this never returns; it returns only when the application cannot start.
  RunError run(Context context);

 private:
  ManagedState state_;
  CommandHandler handler_ = [](Call&, Services&) { return false; };
};

}  // namespace shell
