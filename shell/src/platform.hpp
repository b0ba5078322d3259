#pragma once

// The one seam between the shell core and a platform's window and web engine. Each platform
// implements `run` in a folder of its own (gtk/ here).

#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace shell::platform {

struct Page {
  std::string url;                       // where the web view starts
  std::string api_script;                // runs in the top frame before the page's own scripts
  std::function<void(Request)> deliver;  // called on the main thread for every page call
};

// Shows `window` with its web view on `page` and runs the event loop on the calling thread.
// Ends the process when the window is closed; returns only if the window cannot be created.
RunError run(const Context& context, const WindowConfig& window, Page page);

}  // namespace shell::platform
