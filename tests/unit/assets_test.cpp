// A release page's files as the shell serves them on the app's own scheme: which addresses name a
// file, what every answer carries, and the content types.

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace shell {
namespace {

// Copies the characters into unsigned bytes, the element type the table holds. A literal passed
// here ends at its first NUL, so a file with a zero byte inside would need an explicit length.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Keys are whole paths with the leading slash, so an address matches when what follows its origin
// equals a key. The table has to outlive the answers, whose bodies point into it.
const std::map<std::string, std::vector<std::uint8_t>> kTable = {
    {"/index.html", bytes("<!doctype html>")},   {"/assets/index-1a2b.js", bytes("export {};")},
    {"/assets/index-3c4d.css", bytes("body{}")}, {"/assets/shield.svg", bytes("<svg/>")},
    {"/assets/data.bin", bytes("\x01\x02")},
};
const Url kOrigin = *Url::parse("qelvar://app/");
const std::string kPolicy = "default-src 'self'";

// One row: an address and the table key whose bytes must come back. The key is spelled out because
// "/" is answered with "/index.html", so it cannot be read off the address.
struct ServeCase {
  std::string uri;
  std::optional<std::string> file;  // the table's name for it; none: 404
};

// The path is compared as written: no percent-decoding, no resolving of dot segments, no case
// folding and no dropping of a query or fragment. So "/assets/%2e%2e/index.html" is a 404 although
// a decoded and resolved form would name a file.
TEST(ServeAsset, OnlyExactNamesOnTheOriginAreServed) {
  const ServeCase cases[] = {
      {"qelvar://app/", "/index.html"},
      {"qelvar://app/index.html", "/index.html"},
      {"qelvar://app/assets/index-1a2b.js", "/assets/index-1a2b.js"},
      {"qelvar://app/assets/shield.svg", "/assets/shield.svg"},
      {"qelvar://app", std::nullopt},  // no path at all
      {"qelvar://app/nonesuch.html", std::nullopt},
      {"qelvar://app/assets", std::nullopt},
      {"qelvar://app/assets/", std::nullopt},
      {"qelvar://app/INDEX.HTML", std::nullopt},
      {"qelvar://app/index.html/", std::nullopt},
      {"qelvar://app//index.html", std::nullopt},
      {"qelvar://app/./index.html", std::nullopt},
      {"qelvar://app/assets/../index.html", std::nullopt},
      {"qelvar://app/../index.html", std::nullopt},
      {"qelvar://app/assets/%2e%2e/index.html", std::nullopt},
      {"qelvar://app/assets/..%2findex.html", std::nullopt},
      {"qelvar://app/index%2ehtml", std::nullopt},
      {"qelvar://app/%69ndex.html", std::nullopt},
      {"qelvar://app/index.html%00", std::nullopt},
      {"qelvar://app/index.html?x=1", std::nullopt},
      {"qelvar://app/?x=1", std::nullopt},
      {"qelvar://app/index.html#top", std::nullopt},
      {"qelvar://app/#top", std::nullopt},
      {"qelvar://app/index.html\\", std::nullopt},
      {"qelvar://other/index.html", std::nullopt},
      {"qelvar://app.other/index.html", std::nullopt},
      {"qelvar://application/index.html", std::nullopt},
      {"qelvar://app:80/index.html", std::nullopt},
      {"qelvar://APP/index.html", std::nullopt},
      {"other://app/index.html", std::nullopt},
      {"http://127.0.0.1:1420/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const AssetResponse answer = serve_asset(kTable, kOrigin, kPolicy, c.uri);
    if (c.file) {
      EXPECT_EQ(answer.status, 200) << c.uri;
      EXPECT_EQ(answer.reason, "OK") << c.uri;
      // A row naming a key the table lacks makes at() throw, so a mistyped row fails the test.
      const auto& file = kTable.at(*c.file);
      EXPECT_EQ(std::vector<std::uint8_t>(answer.body.begin(), answer.body.end()), file) << c.uri;
      EXPECT_EQ(answer.content_type, mime_type(*c.file)) << c.uri;
    } else {
      EXPECT_EQ(answer.status, 404) << c.uri;
      EXPECT_EQ(answer.reason, "Not Found") << c.uri;
      EXPECT_EQ(answer.content_type, "text/plain") << c.uri;
      EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "404 Not Found\n") << c.uri;
    }
  }
}

TEST(ServeAsset, EveryAnswerCarriesThePolicyAndForbidsSniffing) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Vectors compare in order, so the policy must come first and no further header may appear.
  const Headers with_policy = {{"Content-Security-Policy", kPolicy},
                               {"X-Content-Type-Options", "nosniff"}};
  // Two addresses that are served and two that are not, one of those on a foreign origin, so the
  // 404 answers are held to the same headers.
  for (const char* uri : {"qelvar://app/", "qelvar://app/assets/index-1a2b.js",
                          "qelvar://app/nonesuch", "qelvar://other/"}) {
    EXPECT_EQ(serve_asset(kTable, kOrigin, kPolicy, uri).headers, with_policy) << uri;
    // Without a policy the header is left out, not sent empty. The extra parentheses keep the
    // macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(serve_asset(kTable, kOrigin, std::nullopt, uri).headers,
              (Headers{{"X-Content-Type-Options", "nosniff"}}))
        << uri;
  }
}

TEST(ServeAsset, TheBodyIsTheTablesOwnBytes) {
  const AssetResponse answer = serve_asset(kTable, kOrigin, kPolicy, "qelvar://app/");
  // Compares addresses, since equal contents would also pass for a copy.
  EXPECT_EQ(answer.body.data(), kTable.at("/index.html").data());  // no copy per request
}

TEST(MimeType, ByExtension) {
  // Only the last extension of the last path segment counts, in lower case: "index-1a2b.js.map"
  // goes by ".map", and the dot in "/assets.css/file" belongs to a directory.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-1a2b.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-3c4d.css", "text/css"},
      {"/assets/shield.svg", "image/svg+xml"},
      {"/assets/logo.png", "image/png"},
      {"/assets/photo.jpg", "image/jpeg"},
      {"/assets/photo.webp", "image/webp"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/font.woff", "font/woff"},
      {"/manifest.json", "application/json"},
      {"/assets/index-1a2b.js.map", "application/json"},
      {"/robots.txt", "text/plain"},
      {"/assets/data.bin", "application/octet-stream"},
      {"/assets/noextension", "application/octet-stream"},
      {"/.html", "application/octet-stream"},  // a name that is only an extension
      {"/assets.css/file", "application/octet-stream"},
      {"/INDEX.HTML", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

}  // namespace
}  // namespace shell
