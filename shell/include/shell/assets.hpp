#pragma once

// How a release's compiled-in page reaches its web view: the web engine asks the shell for each
// address on the page origin's own scheme, and the shell answers from the asset table. No socket is
// opened; nothing outside the table is ever served.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace shell {

// The policy a release's page is sent with: scripts, styles, images, fonts, fetches and frames from
// the page's own origin only, so no eval, no inline code and nothing remote; no plugins, no <base>,
// no form posts, and no framing of the page by anyone.
inline constexpr std::string_view kOwnOriginOnlyCsp =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The answer to one request. `body` points into the asset table, which outlives every request.
struct AssetResponse {
  int status = 404;
  std::string_view reason = "Not Found";
  std::string_view content_type = "text/plain";
  std::span<const std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
};

// The content type a file is served with, by the extension of its name; unknown ones are
// application/octet-stream, which the engine neither runs nor shows.
std::string_view mime_type(std::string_view path);

// The table's file for `uri` when `uri` is on `origin` and its path is exactly one of the table's
// names ("/" standing for "/index.html"); otherwise 404. The path is neither decoded nor
// normalised:
// "..", percent-escapes, doubled slashes, queries and fragments simply name no file. Every answer,
// 404s included, carries `csp` when there is one.
AssetResponse serve_asset(const std::map<std::string, std::vector<std::uint8_t>>& assets,
                          const Url& origin, const std::optional<std::string>& csp,
                          std::string_view uri);

}  // namespace shell
