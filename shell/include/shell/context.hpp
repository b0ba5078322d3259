#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// An absolute URL with a host, as far as the shell needs one: where a page comes from. http and
// https take their default port when none is written; any other scheme (the shell's own, which
// serves a release's compiled-in page) has no port at all.
struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0: none, for schemes other than http(s)
  std::string path = "/";

  static std::optional<Url> parse(std::string_view text);
  // "scheme://host:port", or "scheme://host" without a port: the form a page's origin is
  // compared in.
  std::string origin() const;
  bool is_http() const { return scheme == "http" || scheme == "https"; }
  std::string text() const { return origin() + path; }
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
};

// A window as the configuration declares it. Options not set here keep these defaults: shown at
// start with the focus, decorated, placed by the window system, neither maximised nor full screen.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // resolved against the page origin
  std::string title;
  double width = 800.0, height = 600.0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: the page's own policy stands
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_csp_rewriting = false;
  bool asset_protocol = false;  // serving local files to the page
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;  // direct path between page and bridge
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dir;
  // Where a release's page comes from: an address on a URI scheme of the shell's own, answered from
  // Context::assets without any socket. Empty in development, where the page comes from dev_url.
  std::string app_url;
};

struct PackagingConfig {
  bool active = false;
  std::string targets = "all";
  std::vector<std::string> icons;  // relative to the configuration directory
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_executable_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool global_api = true;  // the page gets window.bridge
  bool tray_icon = false;
  BuildConfig build;
  PackagingConfig packaging;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Raw 8-bit RGBA pixels, row by row.
struct Icon {
  std::vector<std::uint8_t> rgba;
  unsigned width = 0, height = 0;
};

// One of the shell's own facilities ("plugin:window|set_title" and so on), with the permissions it
// would grant by default if a window were given them.
struct Facility {
  std::string name;
  std::vector<std::string> commands;
  std::vector<std::string> default_permissions;
};

// A permission granted to the pages of one window: "facility:allow-command".
struct Grant {
  std::string window_label;
  std::string permission;
};

// The bridge's permission data: what the shell offers, and what is actually granted.
struct AccessTable {
  std::vector<Facility> facilities;
  std::vector<Grant> grants;
  bool app_has_manifest = false;

  const Facility* find(std::string_view facility) const;
  bool allows(std::string_view window_label, std::string_view facility,
              std::string_view command) const;
};

// Everything the shell is started with, built once and only read afterwards.
struct Context {
  Config config;
  PackageInfo package;
  Icon default_window_icon;
  std::vector<std::uint8_t> app_icon_png;
  AccessTable access;
  std::map<std::string, std::vector<std::uint8_t>> assets;
  std::vector<std::string> scripts;  // run in the page before its own scripts
  std::filesystem::path config_dir;
};

// The shell's page-side API script (window.bridge), as the shell ships it.
std::string_view api_script();

// The shell's own facilities, and their default permissions.
std::vector<Facility> shell_facilities();

// The page origin of a configuration: its release address if it has one, else its development
// address.
std::optional<Url> page_origin(const Config& config);

// Where a window's `url` points: "index.html" stands for the origin itself; any other path is
// joined onto it.
std::string resolve_page(const Url& origin, std::string_view page);

}  // namespace shell
