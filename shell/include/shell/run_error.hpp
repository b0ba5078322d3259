#pragma once

#include <string>

namespace shell {

// Why the application could not be built or started.
struct RunError {
  std::string description;
};

}  // namespace shell
