#pragma once

// The script message channel the page-side script posts to, and the reply that carries each
// call's answer back to the page's promise.

#include <functional>

#include "webkit.h"

#include "shell/bridge.hpp"

namespace shell::platform::webkitgtk {

// Registers the channel on `view`'s user content manager. Every message goes to `deliver` on the
// main thread, with the URI of the view's current page as the UI process knows it (never a value
// the page sends).
void connect_channel(WebKitWebView* view, std::function<void(Request)> deliver);

}  // namespace shell::platform::webkitgtk
