#include "shell/app.hpp"

#include "platform.hpp"
#include "shell/bridge.hpp"
#include "shell/recovery.hpp"

namespace shell {
namespace {

// The context's scripts with this run's request key filled in.
std::string page_scripts(const Context& context, const std::string& key) {
  static constexpr std::string_view kKeySlot = "@REQUEST_KEY@";
  std::string joined;
  for (const std::string& script : context.scripts) {
    std::string filled = script;
    for (size_t at; (at = filled.find(kKeySlot)) != filled.npos;)
      filled.replace(at, kKeySlot.size(), key);
    joined += filled + "\n";
  }
  return joined;
}

}  // namespace

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

RunError Builder::run(Context context) {
  const auto origin = page_origin(context.config);
  if (!origin) return {"the page address is not a URL with a host"};
  if (context.config.windows.empty()) return {"the configuration declares no window"};
  const WindowConfig& window = context.config.windows.front();

  // A release's page comes from its asset table, on the page origin's own scheme; a development
  // page from its server, which the window waits for when it does not answer.
  std::function<AssetResponse(std::string_view)> serve;
  if (!origin->is_http()) {
    if (context.assets.empty()) return {"the release address " + origin->text() + " has no files"};
    serve = [&context, origin = *origin](std::string_view uri) {
      return serve_asset(context.assets, origin, context.config.security.csp, uri);
    };
  }

  // Once nothing can fail before the window (it may make a folder that the platform removes as
  // the process ends), and before the runtime's workers and the platform's threads, which read
  // the environment.
  platform::prepare_process_environment();
  Runtime runtime;
  Events events;  // connected to the page by the platform once its view exists
  Services services{state_, runtime, events};
  const std::string key = new_request_key();
  Bridge bridge(key, *origin, window.label, context.access, handler_, services);

  platform::Page page{
      .url = resolve_page(*origin, window.url),
      .api_script = context.config.global_api ? page_scripts(context, key) : "",
      .deliver = [&bridge](Request request) { bridge.deliver(std::move(request)); },
      .serve = std::move(serve),
      .waiting_page = origin->is_http() ? waiting_page(origin->text()) : "",
      // A development page's authors get the Web Inspector; a release has no browser furniture.
      .developer_tools = origin->is_http(),
      .events = &events,
      .ending = [&bridge] { bridge.report_drops(); },
  };
  return platform::run(context, window, std::move(page));
}

}  // namespace shell
