#include "appearance.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "guard.hpp"

namespace shell::platform::webkitgtk {

DesktopSheet::DesktopSheet(WebKitUserContentManager* content, const char* css,
                           const char* const* allow_list)
    : content(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      sheet(webkit_user_style_sheet_new(css, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                        WEBKIT_USER_STYLE_LEVEL_USER, allow_list, nullptr)) {}

void DesktopSheet::hold(bool wished) {
  if (held == wished) return;
  held = wished;
  if (held)
    webkit_user_content_manager_add_style_sheet(content, sheet);
  else
    webkit_user_content_manager_remove_style_sheet(content, sheet);
}

namespace {

struct Appearance {
  WebKitWebView* view;
  bool desktop_dark;      // the dark variant as the desktop set it, before the window chose its own
  DesktopSheet contrast;  // the desktop's high contrast, as a custom property
  std::optional<bool> page_dark = std::nullopt;  // none until the page declares a scheme
};

std::string theme_name(GtkSettings* settings) {
  gchar* value = nullptr;
  g_object_get(settings, "gtk-theme-name", &value, nullptr);
  std::string name = value ? value : "";
  g_free(value);
  return name;
}

// GTK 3's HighContrast and HighContrastInverse (GNOME's high-contrast switch turns them on), and
// GTK 4's own Default-hc and Default-hc-dark.
bool high_contrast(std::string_view theme) {
  return theme.starts_with("HighContrast") || theme.ends_with("-hc") || theme.ends_with("-hc-dark");
}

bool dark_theme(std::string_view theme) {
  return theme.ends_with("Inverse") || theme.ends_with("-dark");
}

void apply(Appearance* appearance) {
  GtkSettings* settings = gtk_settings_get_default();
  const std::string theme = theme_name(settings);
  const bool contrast = high_contrast(theme);
  bool dark = appearance->desktop_dark || dark_theme(theme);
  if (!contrast) dark = appearance->page_dark.value_or(dark);
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (bool(now) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  // Last, so that the restyle sees the variant above too.
  appearance->contrast.hold(contrast);
}

// Reads the colour scheme the page declares (CSS `color-scheme`, or its `<meta>`), in a script
// world of the shell's own, then applies it. The engine's theme-color property would say as much,
// but WebKitGTK 2.50 leaves it empty.
void read_page_scheme(Appearance* appearance) {
  constexpr char kScheme[] = "getComputedStyle(document.documentElement).colorScheme";
  webkit_web_view_evaluate_javascript(
      appearance->view, kScheme, -1, "shell-appearance", nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        guarded("the page's colour scheme", [&] {
          auto* appearance = static_cast<Appearance*>(data);
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          std::string scheme;
          if (value && jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            scheme = text;
            g_free(text);
          }
          if (value) g_object_unref(value);
          if (scheme == "dark" || scheme == "only dark")
            appearance->page_dark = true;
          else if (scheme == "light" || scheme == "only light")
            appearance->page_dark = false;
          else
            appearance->page_dark = std::nullopt;
          apply(appearance);
        });
      },
      appearance);
}

}  // namespace

void follow_reduced_motion(WebKitUserContentManager* content, const char* const* allow_list) {
  auto* still = new DesktopSheet(  // lives as long as the process
      content,
      "*, *::before, *::after { animation: none !important; transition: none !important; }",
      allow_list);
  auto follow = +[](GtkSettings* settings, GParamSpec*, DesktopSheet* still) {
    guarded("the desktop's animation setting", [&] {
      gboolean animations = TRUE;
      g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
      still->hold(!animations);
    });
  };
  GtkSettings* settings = gtk_settings_get_default();
  follow(settings, nullptr, still);
  g_signal_connect_after(settings, "notify::gtk-enable-animations", G_CALLBACK(follow), still);
}

void follow_page_appearance(WebKitWebView* view, const char* const* allow_list) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean desktop_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &desktop_dark, nullptr);
  auto* appearance =
      new Appearance{// lives as long as the process
                     view, bool(desktop_dark),
                     DesktopSheet(webkit_web_view_get_user_content_manager(view),
                                  ":root { --desktop-contrast: more; }", allow_list)};
  // The desktop's high contrast applies at once, the page's scheme once read.
  auto theme_changed = +[](GtkSettings*, GParamSpec*, Appearance* appearance) {
    guarded("the desktop's theme", [&] {
      apply(appearance);
      read_page_scheme(appearance);
    });
  };
  g_signal_connect_after(settings, "notify::gtk-theme-name", G_CALLBACK(theme_changed), appearance);
  auto loaded = +[](WebKitWebView*, WebKitLoadEvent event, Appearance* appearance) {
    guarded("the page's appearance", [&] {
      if (event == WEBKIT_LOAD_FINISHED) read_page_scheme(appearance);
    });
  };
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), appearance);
  apply(appearance);
}

}  // namespace shell::platform::webkitgtk
