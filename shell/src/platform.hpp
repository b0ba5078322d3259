#pragma once

// The one seam between the shell core and a platform's window and web engine. Each platform
// implements `run` in a folder of its own (gtk3/ and gtk4/ here, around webkitgtk/).

#include <functional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/run_error.hpp"

namespace shell::platform {

struct Page {
  std::string url;                       // where the web view starts
  std::string api_script;                // runs in the top frame before the page's own scripts
  std::function<void(Request)> deliver;  // called on the main thread for every page call
  // A release's page: answers every request on the scheme of `url`, which the platform hands to
  // it instead of opening any connection. Empty in development, where `url` is a server's and the
  // window shows `waiting_page` while that server does not answer.
  std::function<AssetResponse(std::string_view uri)> serve;
  std::string waiting_page;      // HTML, shown while a development page cannot be loaded
  bool developer_tools = false;  // the engine's menu with the Web Inspector, for page authors
  Events* events = nullptr;      // connected to the view's top frame, for the page origin only
  std::function<void()> ending;  // called on the main thread as the window closes, before the end
};

// Sets every environment variable the process needs (the toolkit's and the engine's settings, the
// run's private runtime folder, a session bus that cannot be used turned off, the sandbox's switch)
// and makes the checks they depend on. Call before any thread starts: setenv is not safe while
// another thread reads the environment, and the platform's libraries read it from threads of
// their own. From here on, the signals that end a run end it cleanly.
void prepare_process_environment();

// Shows `window` with its web view on `page` and runs the event loop on the calling thread.
// Ends the process when the window is closed; returns only if the window cannot be created.
// The top frame stays on the origin of `url`, and only that origin's documents get `api_script`.
// When the page's web process dies, the platform says why on standard error and loads `url` again,
// or shows `crashed_page` when `ProcessDeaths` says it keeps dying.
RunError run(const Context& context, const WindowConfig& window, Page page);

}  // namespace shell::platform
