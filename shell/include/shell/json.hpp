#pragma once

#include <nlohmann/json.hpp>

namespace shell {

// Arguments as the page sent them. Member order does not matter for reading, and numbers keep
// their full precision so that error texts can quote them.
using Json = nlohmann::json;

}  // namespace shell
