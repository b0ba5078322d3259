#include "appearance.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.hpp"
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

// What leave_room_for_title_bar needs of the view: the documents it may style, and its sheet.
struct TitleBarRoom {
  WebKitUserContentManager* content;
  std::vector<std::string> allow_list;
  std::string css;
  WebKitUserStyleSheet* sheet = nullptr;
};
constexpr char kTitleBarRoom[] = "shell-title-bar-room";

struct Appearance {
  WebKitWebView* view;
  bool desktop_dark;      // the dark variant as the desktop set it, before the window chose its own
  DesktopSheet contrast;  // the desktop's high contrast, as a custom property
  std::optional<bool> page_dark = std::nullopt;  // none until the page declares a scheme
  // The desktop's light or dark preference from its settings portal, none without a portal or a
  // preference. GNOME gives its dark preference there (GTK 3 never reads it) and its high contrast
  // as the plain HighContrast theme, never HighContrastInverse: without the portal a dark
  // desktop's high contrast would be drawn light.
  std::optional<bool> portal_dark = std::nullopt;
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
  bool dark = appearance->portal_dark.value_or(appearance->desktop_dark) || dark_theme(theme);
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

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceSettings[] = "org.freedesktop.appearance";

// The portal's color-scheme (1 prefers dark, 2 light, 0 no preference), in however many variants
// it comes wrapped: Read wraps it in one more than SettingChanged does.
void take_portal_scheme(Appearance* appearance, GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  const guint32 scheme =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  appearance->portal_dark = scheme == 1   ? std::optional(true)
                            : scheme == 2 ? std::optional(false)
                                          : std::nullopt;
  apply(appearance);
  read_page_scheme(appearance);
}

// Asks the desktop's settings portal for its colour scheme, without waiting for it, and follows
// its changes. Without a session bus or a portal, GTK's own settings decide alone.
void follow_portal_scheme(Appearance* appearance) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  g_dbus_connection_signal_subscribe(
      bus, kPortal, kPortalSettings, "SettingChanged", kPortalPath, kAppearanceSettings,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        guarded("the desktop's colour scheme", [&] {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
          if (g_strcmp0(key, "color-scheme") == 0)
            take_portal_scheme(static_cast<Appearance*>(data), value);
          g_variant_unref(value);
        });
      },
      appearance, nullptr);
  g_dbus_connection_call(
      bus, kPortal, kPortalPath, kPortalSettings, "Read",
      g_variant_new("(ss)", kAppearanceSettings, "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        guarded("the desktop's colour scheme", [&] {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          if (!reply) return;  // no portal, or one without the setting
          GVariant* value = g_variant_get_child_value(reply, 0);
          take_portal_scheme(static_cast<Appearance*>(data), value);
          g_variant_unref(value);
          g_variant_unref(reply);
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
  follow_portal_scheme(appearance);

  auto* room = new TitleBarRoom{webkit_web_view_get_user_content_manager(view), {}, {}};
  for (const char* const* pattern = allow_list; pattern && *pattern; ++pattern)
    room->allow_list.emplace_back(*pattern);
  g_object_set_data(G_OBJECT(view), kTitleBarRoom, room);  // lives as long as the process
}

void leave_room_for_title_bar(WebKitWebView* view, int bar_height, int view_height) {
  auto* room = static_cast<TitleBarRoom*>(g_object_get_data(G_OBJECT(view), kTitleBarRoom));
  if (!room || view_height <= 0) return;
  const std::string css = bar_height <= 0 ? ""
                                          : ":root { --title-bar-height: calc(100vh * " +
                                                std::to_string(bar_height) + " / " +
                                                std::to_string(view_height) + "); }";
  if (css == room->css) return;
  room->css = css;
  // The new sheet goes in before the old one leaves, so that no restyle sees the page without one.
  WebKitUserStyleSheet* old = room->sheet;
  room->sheet = nullptr;
  if (!css.empty()) {
    std::vector<const char*> patterns;
    for (const std::string& pattern : room->allow_list) patterns.push_back(pattern.c_str());
    patterns.push_back(nullptr);
    room->sheet =
        webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, patterns.data(), nullptr);
    webkit_user_content_manager_add_style_sheet(room->content, room->sheet);
  }
  if (old) {
    webkit_user_content_manager_remove_style_sheet(room->content, old);
    webkit_user_style_sheet_unref(old);
  }
}

}  // namespace shell::platform::webkitgtk
