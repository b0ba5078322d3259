#include "context.hpp"

#include <stdexcept>

#include "shell/assets.hpp"

namespace qelvar {
namespace {

shell::Config configuration() {
  shell::Config config;
  config.product_name = "Qelvar";
  config.version = QELVAR_VERSION;
  config.identifier = "com.qelvar.client";
  config.windows = {{
      .label = "main",
      .url = "index.html",
      .title = "Qelvar",
      .width = 460.0,
      .height = 660.0,
      .resizable = false,
  }};
  config.global_api = true;
  config.build = {.dev_url = "http://127.0.0.1:1420/", .frontend_dir = "../src", .app_url = ""};
  config.packaging = {
      .active = true,
      .targets = "all",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
  };
  return config;
}

template <class Value>
Value parsed(std::optional<Value> value, const char* what) {
  if (!value) throw std::runtime_error(std::string("the compiled-in ") + what + " does not parse");
  return std::move(*value);
}

// A 32 x 32 RGBA PNG of 129 bytes, made by scripts/make-icons.
const std::uint8_t kAppIconPng[] = {
#include "app_icon_png.inc"
};

// The shield mark as 32 x 32 RGBA pixels, made by scripts/make-icons: the window's icon, as in the
// menu entry, so that taskbars and window switchers show it.
const std::uint8_t kWindowIconRgba[] = {
#include "window_icon_rgba.inc"
};

}  // namespace

shell::Context generate_context() {
  shell::Context context;
  context.config = configuration();
  context.package = {
      .name = "Qelvar",
      .version = parsed(shell::SemVer::parse(QELVAR_VERSION), "version"),
      .authors = "Qelvar <dev@qelvar.com>",
      .description = "Qelvar Client - 1-Click Secure Connectivity",
      .package_name = "qelvar-desktop",
  };
  context.default_window_icon = {
      .rgba = {std::begin(kWindowIconRgba), std::end(kWindowIconRgba)}, .width = 32, .height = 32};
  context.app_icon_png.assign(std::begin(kAppIconPng), std::end(kAppIconPng));
  context.access = {
      .facilities = shell::shell_facilities(), .grants = {}, .app_has_manifest = false};
  context.scripts = {std::string(shell::api_script())};
  // A release differs only here: its page is compiled in and served on a scheme of the app's own,
  // which is then the page origin, under a policy that admits nothing from anywhere else.
  context.assets = page_files();
  if (!context.assets.empty()) {
    context.config.build.app_url = "qelvar://app/";
    context.config.security.csp = std::string(shell::kOwnOriginOnlyCsp);
  }
  context.config_dir = QELVAR_CONFIG_DIR;
  parsed(shell::page_origin(context.config), "page address");
  return context;
}

}  // namespace qelvar
