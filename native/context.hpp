#pragma once

#include "shell/context.hpp"

namespace qelvar {

// Everything the shell is started with, all of it compiled in: the configuration (identity, the one
// window, security, build and packaging settings), the package identity, the icons, the access
// table, the page-side API script and this configuration directory. Throws if a compiled-in text
// fails to parse.
shell::Context generate_context();

}  // namespace qelvar
