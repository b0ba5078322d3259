// Startup: state and router first, then the context on a thread of its own, then the shell's event
// loop on this thread until the application quits.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "context.hpp"
#include "router.hpp"
#include "shell/app.hpp"
#include "shell/thread.hpp"
#include "state.hpp"

namespace {

constexpr int kFatalStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends the process through _Exit, which runs no destructors or atexit handlers and flushes no
// streams, hence the explicit fflush of every output stream first.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "qelvar-desktop: fatal: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalStatus);
}

}  // namespace

int main() {
  auto servers = qelvar::seed_servers();
  auto status = qelvar::initial_status();
  auto state = std::make_unique<qelvar::AppState>(std::move(status), std::move(servers));

  shell::Builder builder;
  builder.manage(std::move(state));
  builder.invoke_handler(qelvar::route_command);

  // Empty until the lambda on the other thread assigns it, so it may be dereferenced only once
  // that thread has finished and built is true.
  std::optional<shell::Context> context;
  bool built = false;
  try {
    built = shell::run_on_own_thread("create-context", kContextStack,
                                     [&] { context = qelvar::generate_context(); });
  } catch (const std::system_error& error) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + error.what());
  }
  // A thread that could not start arrives as system_error above; a false result means it started
  // but creation failed.
  if (!built) {
    std::fputs("qelvar-desktop: the generated shell context failed during creation\n", stderr);
    std::fflush(nullptr);
    std::_Exit(kFatalStatus);
  }

  // Any return from run, whatever its cause, is reported as fatal and exits with status 101.
  shell::RunError error = builder.run(std::move(*context));
  fatal("Erreur lors de l'ex\u00e9cution de l'application Qelvar: " + error.description);
}
