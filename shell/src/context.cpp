/*
 * Parses addresses and version numbers, checks command permissions against a window's grants, and
 * works out which address a window loads. Both parsers are strict: they give nullopt for a
 * malformed text, not a partly filled value. page_origin yields the parsed address that
 * resolve_page joins a window's page to, and Url::origin is the text form in which two origins can
 * be compared.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace shell {
namespace {

void lower_case(std::string& text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
}

// A decimal number with no sign and no leading zero, as versions and ports are written.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  // "0" passes and "007" does not. from_chars reports a value too large for Number, such as 70000
  // for a 16-bit port, and the check of its end pointer refuses trailing text, as in "80x".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A letter, then letters, digits, "+", "-" or ".": what a URL's scheme may be. Anything else
// before "://" (such as "blob:http") is not a scheme a page is loaded from.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::ranges::all_of(
      scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == text.npos) return std::nullopt;
  Url url;
  url.scheme = std::string(text.substr(0, separator));
  lower_case(url.scheme);
  if (!valid_scheme(url.scheme)) return std::nullopt;

  text.remove_prefix(separator + 3);
  const size_t path_start = std::min(text.find_first_of("/?#"), text.size());
  std::string_view authority = text.substr(0, path_start);
  if (authority.find('@') != authority.npos) return std::nullopt;

  // The colons inside a bracketed IPv6 host are skipped: in "[::1]:8080" the bracket closes at 4,
  // so the search starts at 5 and finds the port's colon. Without a closing bracket, npos + 1
  // wraps to 0.
  const size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : 0;
  const size_t colon = authority.find(':', host_end);
  url.host = std::string(authority.substr(0, colon));
  lower_case(url.host);
  if (url.host.empty()) return std::nullopt;

  if (!url.is_http()) {
    // A scheme without ports: one written is not the same origin as none, so none is taken.
    if (colon != authority.npos) return std::nullopt;
  } else if (colon == authority.npos) {
    url.port = url.scheme == "https" ? 443 : 80;
  } else {
    auto port = parse_number<std::uint16_t>(authority.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    url.port = *port;
  }
  const std::string_view rest = text.substr(path_start);
  // No path means the root. Appended, not assigned from a literal picked at run time: GCC 12 at
  // -O3 inlines that assignment into a memcpy it wrongly reports as overlapping (-Wrestrict).
  url.path.clear();
  if (!rest.starts_with('/')) url.path.push_back('/');
  url.path.append(rest);
  return url;
}

// Port 0 means the scheme has none, which is why parse refuses a written 0. An http address shows
// its port even when it is the default one.
std::string Url::origin() const {
  if (port == 0) return scheme + "://" + host;
  return scheme + "://" + host + ":" + std::to_string(port);
}

// "1.2.3-rc.1+b-5" is read from the back: build "b-5", then pre-release "rc.1", then the three
// numbers. The build goes first because it may hold a dash of its own.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  if (const size_t plus = text.find('+'); plus != text.npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != text.npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == text.npos) return std::nullopt;
    auto number = parse_number<unsigned>(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // After the last number dot + 1 lies past the end, and remove_prefix must not be given more
    // than the size.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return version;
}

std::string SemVer::text() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

// The result points into facilities, so it holds only as long as that list is left unchanged.
const Facility* AccessTable::find(std::string_view facility) const {
  auto found = std::ranges::find(facilities, facility, &Facility::name);
  return found == facilities.end() ? nullptr : &*found;
}

bool AccessTable::allows(std::string_view window_label, std::string_view facility,
                         std::string_view command) const {
  // For "window" and "set_title" the grant must read "window:allow-set-title", exactly and for
  // this window label. A facility's default permissions are not consulted here.
  std::string permission = std::string(facility) + ":allow-" + std::string(command);
  std::ranges::replace(permission, '_', '-');
  return std::ranges::any_of(grants, [&](const Grant& grant) {
    return grant.window_label == window_label && grant.permission == permission;
  });
}

// Commands keep their underscores, while defaults are in the hyphenated form that allows compares,
// without the facility prefix.
std::vector<Facility> shell_facilities() {
  auto facility = [](std::string name, std::vector<std::string> commands,
                     std::vector<std::string> defaults) {
    return Facility{std::move(name), std::move(commands), std::move(defaults)};
  };
  return {
      facility("app", {"version", "name", "identifier", "show", "hide"},
               {"allow-version", "allow-name", "allow-identifier"}),
      facility("event", {"listen", "unlisten", "emit", "emit_to"},
               {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}),
      facility("image", {"new", "from_bytes", "from_path", "rgba", "size"},
               {"allow-new", "allow-from-bytes", "allow-rgba", "allow-size"}),
      facility("menu", {"new", "append", "popup", "set_as_app_menu"}, {"allow-new"}),
      facility("path", {"resolve_directory", "join", "basename", "dirname"},
               {"allow-resolve-directory", "allow-join", "allow-basename", "allow-dirname"}),
      facility("resources", {"close"}, {"allow-close"}),
      facility("tray", {"new", "set_icon", "set_tooltip"}, {"allow-new"}),
      facility("webview", {"get_all_webviews", "print", "set_webview_zoom"},
               {"allow-get-all-webviews"}),
      facility("window", {"get_all_windows", "set_title", "set_size", "close", "minimize"},
               {"allow-get-all-windows", "allow-title"}),
  };
}

// A non-empty app_url wins even if it does not parse: the result is then nullopt, with no fall
// back to dev_url.
std::optional<Url> page_origin(const Config& config) {
  return Url::parse(config.build.app_url.empty() ? config.build.dev_url : config.build.app_url);
}

std::string resolve_page(const Url& origin, std::string_view page) {
  if (page == "index.html") return origin.text();
  std::string base = origin.path;
  // The last segment gives way to the page: path "/app/main" leaves "/app/", so "about.html" and
  // "/about.html" both become "/app/about.html". A parsed path starts with a slash, so rfind has
  // one to find.
  if (!base.ends_with('/')) base.erase(base.rfind('/') + 1);
  if (page.starts_with('/')) page.remove_prefix(1);
  return origin.origin() + base + std::string(page);
}

}  // namespace shell
