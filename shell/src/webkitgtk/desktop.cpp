#include "desktop.hpp"

#include <gio/gio.h>

namespace shell::platform::webkitgtk {

bool first_instance(const std::string& app_id, std::function<void()> raise) {
  if (!g_application_id_is_valid(app_id.c_str())) return true;
  // Lives as long as the process: it holds the name on the bus.
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(app, nullptr, nullptr)) return true;
  if (g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The request is only queued; send it before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return false;
  }
  auto* on_activate = new std::function(std::move(raise));  // lives as long as the process
  g_signal_connect_swapped(
      app, "activate", G_CALLBACK(+[](std::function<void()>* raise) { (*raise)(); }), on_activate);
  return true;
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
