#pragma once

// A release page's URI scheme: every request on it answered from memory by the shell, with no
// socket and no connection.

#include <functional>
#include <string>
#include <string_view>

#include "webkit.h"

#include "shell/assets.hpp"

namespace shell::platform::webkitgtk {

// Registers the scheme of `url` on `web_context`, answered by `serve`, as a secure and
// CORS-enabled scheme. Call before the first web view is made.
void register_scheme(WebKitWebContext* web_context, const std::string& url,
                     std::function<AssetResponse(std::string_view)> serve);

}  // namespace shell::platform::webkitgtk
