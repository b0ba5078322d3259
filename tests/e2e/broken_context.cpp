// Linked in place of the real context builder, so that a test build can watch startup's path for a
// context that fails while it is created. The shipped program has no such switch.

#include <stdexcept>

#include "context.hpp"

shell::Context qelvar::generate_context() {
  throw std::runtime_error("this test build's context builder fails on purpose");
}
