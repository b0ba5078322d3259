// The GTK 4 + WebKitGTK 6.0 platform: one window around the shared web view, and the event loop.

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "../webkitgtk/web_view.hpp"

namespace shell::platform {
namespace {

gboolean on_close_request(GtkWindow*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return FALSE;
}

}  // namespace

RunError run(const Context& context, const WindowConfig& config, Page page) {
  // The program name becomes the window's class, which desktops match with the menu entry.
  g_set_prgname(context.package.package_name.c_str());
  // GTK's GL renderer runs in software without a GPU and holds about 60 MB for it; a fixed
  // 460 x 660 page draws fine with cairo. Set before GTK starts; a user's own choice still wins.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  if (!gtk_init_check())
    return {
        "cannot open a display (GTK could not be initialised; is DISPLAY or "
        "WAYLAND_DISPLAY set?)"};

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  WebKitWebView* view = webkitgtk::new_web_view(page);

  // GTK 4 has no per-window pixel icon, so the context's blank default icon is not applied: the
  // window system's own default shows, which is as blank.
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, config.title.c_str());
  const int width = static_cast<int>(config.width), height = static_cast<int>(config.height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_window_set_child(window, GTK_WIDGET(view));
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), loop);

  webkitgtk::load(view, page);
  if (config.visible) gtk_window_present(window);

  g_main_loop_run(loop);

  // Quitting ends the process here: running tasks are not waited for and get no answer.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace shell::platform
