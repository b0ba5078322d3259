/*
 * Answers a page's request for a file from a table in memory, keyed by paths that begin with a
 * slash. serve_asset starts with a complete 404 and turns it into a 200 only once the URI lies on
 * the page's origin and its path is in the table. mime_type then names the content type from the
 * path's ending.
 */
#include "shell/assets.hpp"

#include <array>

namespace shell {
namespace {

constexpr std::string_view kNotFound = "404 Not Found\n";

}  // namespace

std::string_view mime_type(std::string_view path) {
  // What Vite writes for a page: its HTML, scripts, styles, images, fonts and source maps.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (const auto& [extension, type] : kTypes)
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  return "application/octet-stream";
}

AssetResponse serve_asset(const std::map<std::string, std::vector<std::uint8_t>>& assets,
                          const Url& origin, const std::optional<std::string>& csp,
                          std::string_view uri) {
  AssetResponse response;
  if (csp) response.headers.emplace_back("Content-Security-Policy", *csp);
  // The engine must not guess another type than the one given, for a 404 as for a script.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = {reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size()};

  const std::string base = origin.origin();
  if (!uri.starts_with(base) || uri.size() == base.size() || uri[base.size()] != '/')
    return response;
  std::string_view path = uri.substr(base.size());
  if (path == "/") path = "/index.html";
  const auto file = assets.find(std::string(path));
  if (file == assets.end()) return response;

  response.status = 200;
  response.reason = "OK";
  response.content_type = mime_type(path);
  response.body = file->second;
  return response;
}

}  // namespace shell
