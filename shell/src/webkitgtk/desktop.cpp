#include "desktop.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <glib-unix.h>
#ifdef GDK_WINDOWING_WAYLAND
#if GTK_MAJOR_VERSION >= 4
#include <gdk/wayland/gdkwayland.h>
#else
#include <gdk/gdkwayland.h>
#endif
#endif

namespace shell::platform::webkitgtk {
namespace {

// How long a later launch waits for the first instance to take its token. It answers from its main
// loop at once, so only a hung window takes longer.
constexpr int kAnswerWithinMs = 5000;

// The method the first instance offers its later launches, on its object at "/" + the app id with
// dots as slashes.
constexpr char kInterfaceName[] = "com.qelvar.Instance";
constexpr char kInterface[] = R"(
<node>
  <interface name='com.qelvar.Instance'>
    <method name='Present'>
      <arg type='s' name='activation_token' direction='in'/>
    </method>
  </interface>
</node>)";

std::string object_path(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// The token a launcher hands the program it starts: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11 (GNOME sets both; GLib before 2.76 only the second). Read from the
// environment the process started with: GTK 4 takes them out of the environment as its library
// loads, before `main`, and keeps them for a display that a later launch never opens.
std::string launch_token() {
  gchar* environment = nullptr;
  gsize size = 0;
  if (!g_file_get_contents("/proc/self/environ", &environment, &size, nullptr)) return "";
  // NAME=value entries, each ended by a NUL.
  const auto value_of = [&](std::string_view name) -> std::string {
    for (gsize at = 0; at < size; at += std::strlen(environment + at) + 1) {
      const std::string_view entry(environment + at);
      if (entry.starts_with(name)) return std::string(entry.substr(name.size()));
    }
    return "";
  };
  std::string token = value_of("XDG_ACTIVATION_TOKEN=");
  if (token.empty()) token = value_of("DESKTOP_STARTUP_ID=");
  g_free(environment);
  return token;
}

// Which of the session's programs holds `app_id` once this one has asked for it.
enum class Holder { this_process, another, nobody };

Holder request_name(GDBusConnection* bus, const std::string& app_id) {
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1, kAlreadyOwner = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", app_id.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kAnswerWithinMs, nullptr, nullptr);
  if (!reply) return Holder::nobody;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == kPrimaryOwner || result == kAlreadyOwner ? Holder::this_process
                                                            : Holder::another;
}

void serve_present(GDBusConnection* bus, const std::string& app_id,
                   std::function<void(const std::string&)> present) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer present) {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    (*static_cast<std::function<void(const std::string&)>*>(present))(token);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  // Lives as long as the process, as does the registration.
  auto* on_present = new std::function(std::move(present));
  g_dbus_connection_register_object(bus, object_path(app_id).c_str(), node->interfaces[0], &vtable,
                                    on_present, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

[[noreturn]] void hand_over(GDBusConnection* bus, const std::string& app_id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path(app_id).c_str(), kInterfaceName, "Present",
      g_variant_new("(s)", launch_token().c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kAnswerWithinMs, nullptr, &error);
  if (reply) std::_Exit(0);
  std::fprintf(stderr,
               "%s: the window already open does not answer (%s); not opening a second one\n",
               g_get_prgname(), error->message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string& private_runtime_folder() {
  static std::string folder;
  return folder;
}

}  // namespace

void claim_instance(const std::string& app_id,
                    std::function<void(const std::string& token)> present) {
  if (!g_application_id_is_valid(app_id.c_str())) return;
  // Kept for the life of the process: it holds the name.
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  switch (request_name(bus, app_id)) {
    case Holder::this_process:
      serve_present(bus, app_id, std::move(present));
      return;
    case Holder::another:
      hand_over(bus, app_id);
    case Holder::nobody:
      return;
  }
}

GDBusConnection* session_bus() {
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

void keep_home_untouched() {
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  if (const char* folder = g_getenv("XDG_RUNTIME_DIR"); folder && *folder) return;
  gchar* made = g_dir_make_tmp("qelvar-runtime-XXXXXX", nullptr);
  if (!made) return;
  private_runtime_folder() = made;
  g_setenv("XDG_RUNTIME_DIR", made, TRUE);
  g_free(made);
}

void load_font_configuration() {
  FcInit();
}

void draw_without_gl() {
#if GTK_MAJOR_VERSION >= 4
  g_setenv("GSK_RENDERER", "cairo", FALSE);
#if GTK_CHECK_VERSION(4, 16, 0)
  g_setenv("GDK_DISABLE", "gl", FALSE);
#else
  g_setenv("GDK_DEBUG", "gl-disable", FALSE);
#endif
#else
  g_setenv("GDK_GL", "disable", FALSE);
#endif
}

void present_for_launch(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
    bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    wayland = GDK_IS_WAYLAND_DISPLAY(display);
    // As GtkApplication does with a remote launch's token, on GTK 3 and 4 alike: the window's
    // next present hands it to the compositor. The window's own startup id would not do here: set
    // on a window already shown, it ends the launch's startup notification and drops the token.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (wayland) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
#endif
    // On X11 the startup id carries the launch's time, which lets the window manager raise it.
    if (!wayland) gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present(window);
}

void quit_on_signals(GMainLoop* loop) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT})
    g_unix_signal_add(
        signal,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_CONTINUE;
        },
        loop);
}

void end_process() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (!private_runtime_folder().empty()) {
    fs::remove_all(private_runtime_folder(), ignored);
  } else {
    // WebKit's sandbox makes .flatpak/webkit-<this process>-<n> for each process it starts and
    // leaves it there.
    const std::string mine = "webkit-" + std::to_string(getpid()) + "-";
    const fs::path sandboxes = fs::path(g_get_user_runtime_dir()) / ".flatpak";
    for (const auto& entry : fs::directory_iterator(sandboxes, ignored))
      if (entry.path().filename().string().starts_with(mine)) fs::remove_all(entry.path(), ignored);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string no_display_message() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const char* x11 = g_getenv("DISPLAY");
  std::string tried;
  if (wayland && *wayland) tried += std::string("the Wayland display \"") + wayland + "\"";
  if (x11 && *x11)
    tried += (tried.empty() ? "" : " and ") + std::string("the X display \"") + x11 + "\"";
  if (tried.empty()) return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "cannot open " + tried + " (GTK could not be initialised)";
}

}  // namespace shell::platform::webkitgtk
