// The compiled-in context, and the small parsers it relies on.

#include <gtest/gtest.h>

#include "context.hpp"
#include "shell/assets.hpp"

namespace shell {
namespace {

struct UrlCase {
  std::string text;
  std::optional<std::string> origin;  // none: not a URL a page can come from
  std::string path = "/";
};

TEST(Url, ParsesWhatAWebViewReports) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
      {"HTTP://LOCALHOST:1420/x?y", "http://localhost:1420", "/x?y"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"https://example.com/a", "https://example.com:443", "/a"},
      {"http://[::1]:1420/", "http://[::1]:1420"},
      {"http://127.0.0.1:1420@evil.example/", std::nullopt},
      {"http://127.0.0.1:01420/", std::nullopt},
      {"http://127.0.0.1:99999/", std::nullopt},
      {"http://:1420/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      // A scheme of the app's own has no port: the origin is the scheme and the host.
      {"qelvar://app/", "qelvar://app"},
      {"qelvar://app", "qelvar://app"},
      {"QELVAR://APP/assets/x.js?y#z", "qelvar://app", "/assets/x.js?y#z"},
      {"qelvar://app:80/", std::nullopt},
      {"qelvar://app:/", std::nullopt},
      {"qelvar:///index.html", std::nullopt},
      {"blob:qelvar://app/1234", std::nullopt},
      {"1qelvar://app/", std::nullopt},
      {"://app/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.origin.has_value()) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->origin(), *c.origin) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}

TEST(SemVer, ParsesStrictVersions) {
  auto version = SemVer::parse("1.0.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(std::tie(version->major, version->minor, version->patch), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(version->pre_release, "");
  EXPECT_EQ(version->build, "");
  EXPECT_EQ(SemVer::parse("2.10.3-rc.1+abc")->text(), "2.10.3-rc.1+abc");
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1..0", ""})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(ResolvePage, IndexHtmlStandsForTheOriginItself) {
  const Url origin = *Url::parse("http://127.0.0.1:1420/");
  EXPECT_EQ(resolve_page(origin, "index.html"), "http://127.0.0.1:1420/");
  EXPECT_EQ(resolve_page(origin, "settings.html"), "http://127.0.0.1:1420/settings.html");
  EXPECT_EQ(resolve_page(origin, "/a/b.html"), "http://127.0.0.1:1420/a/b.html");
}

TEST(PageOrigin, IsTheReleaseAddressWhenThereIsOne) {
  Config config;
  config.build.dev_url = "http://127.0.0.1:1420/";
  EXPECT_EQ(page_origin(config)->origin(), "http://127.0.0.1:1420");
  config.build.app_url = "qelvar://app/";
  EXPECT_EQ(page_origin(config)->origin(), "qelvar://app");
  EXPECT_EQ(resolve_page(*page_origin(config), "index.html"), "qelvar://app/");
  EXPECT_FALSE(page_origin(config)->is_http());
}

TEST(GeneratedContext, OpensOneFixedWindowOnThePageOrigin) {
  const Context context = qelvar::generate_context();
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& window = context.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Qelvar");
  EXPECT_EQ(window.width, 460.0);
  EXPECT_EQ(window.height, 660.0);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.visible && window.decorations && !window.maximized && !window.fullscreen);
  EXPECT_EQ(context.config.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(context.config.build.frontend_dir, "../src");
#if QELVAR_RELEASE
  // The release configuration: the page compiled in, on the app's own scheme, under the policy.
  EXPECT_EQ(resolve_page(*page_origin(context.config), window.url), "qelvar://app/");
  EXPECT_EQ(context.config.security.csp, std::string(kOwnOriginOnlyCsp));
#else
  // The development configuration: the page from the dev server, no file compiled in.
  EXPECT_EQ(resolve_page(*page_origin(context.config), window.url), "http://127.0.0.1:1420/");
  EXPECT_FALSE(context.config.security.csp);
  EXPECT_TRUE(context.assets.empty());
#endif
  EXPECT_TRUE(context.config.global_api);
  EXPECT_FALSE(context.config.tray_icon);
}

TEST(GeneratedContext, CarriesTheIdentityAndIcons) {
  const Context context = qelvar::generate_context();
  EXPECT_EQ(context.config.product_name, "Qelvar");
  EXPECT_EQ(context.package.name, "Qelvar");
  EXPECT_EQ(context.package.version.text(), "1.0.0");
  EXPECT_EQ(context.package.description, "Qelvar Client - 1-Click Secure Connectivity");
  EXPECT_EQ(context.package.package_name, "qelvar-desktop");
  EXPECT_TRUE(context.config.identifier.ends_with(".client"));

  // The window's icon is the shield: 32 x 32 RGBA, with opaque pixels, so taskbars show it.
  const auto& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  size_t opaque = 0;
  for (size_t alpha = 3; alpha < icon.rgba.size(); alpha += 4) opaque += icon.rgba[alpha] == 255;
  EXPECT_GT(opaque, 32u * 32u / 4);

  const auto& png = context.app_icon_png;
  ASSERT_EQ(png.size(), 129u);
  EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  auto be32 = [&](size_t at) {
    return unsigned(png[at]) << 24 | unsigned(png[at + 1]) << 16 | unsigned(png[at + 2]) << 8 |
           png[at + 3];
  };
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 32u);  // width
  EXPECT_EQ(be32(20), 32u);  // height
  EXPECT_EQ(png[24], 8);     // bit depth
  EXPECT_EQ(png[25], 6);     // RGBA

  for (const char* icon : {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"})
    EXPECT_TRUE(std::filesystem::exists(context.config_dir / icon)) << icon;
}

#if QELVAR_RELEASE
TEST(GeneratedContext, HoldsThePageAsViteBuildsIt) {
  const Context context = qelvar::generate_context();
  ASSERT_TRUE(context.assets.contains("/index.html"));
  const auto& index = context.assets.at("/index.html");
  const std::string html(index.begin(), index.end());
  EXPECT_NE(html.find("<title>Qelvar</title>"), std::string::npos);
  // Every file the page names is in the table, and nothing is named outside it.
  size_t named = 0;
  for (size_t at = 0; (at = html.find("=\"/assets/", at)) != std::string::npos; ++named) {
    const size_t start = at + 2, end = html.find('"', start);
    EXPECT_TRUE(context.assets.contains(html.substr(start, end - start)))
        << html.substr(start, end - start);
    at = end;
  }
  EXPECT_GE(named, 2u);  // at least its script and its styles
  for (const auto& [path, file] : context.assets) {
    EXPECT_TRUE(path == "/index.html" || path.starts_with("/assets/")) << path;
    EXPECT_FALSE(file.empty()) << path;
  }
}
#endif

TEST(GeneratedContext, GrantsThePageNothingOfTheShell) {
  const Context context = qelvar::generate_context();
  EXPECT_TRUE(context.access.grants.empty());
  EXPECT_FALSE(context.access.app_has_manifest);
  EXPECT_TRUE(context.access.find("window"));
  EXPECT_FALSE(context.access.allows("main", "window", "set_title"));
  ASSERT_EQ(context.scripts.size(), 1u);
  EXPECT_NE(context.scripts[0].find("window.bridge"), std::string::npos);
  EXPECT_NE(context.scripts[0].find("@REQUEST_KEY@"), std::string::npos);
}

}  // namespace
}  // namespace shell
