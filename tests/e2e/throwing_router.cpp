// Linked in place of the real router, so that a test build can watch what the shell does with an
// exception that leaves the command handler on the main thread, inside the web view's callback:
// "throw_bad_alloc" throws as an allocation that fails would; every other name is declined, and
// the bridge answers it. The shipped program has no such command.

#include <new>

#include "router.hpp"

bool qelvar::route_command(shell::Call& call, shell::Services&) {
  if (call.name == "throw_bad_alloc") throw std::bad_alloc();
  return false;
}
