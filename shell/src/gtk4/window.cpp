// The GTK 4 + WebKitGTK 6.0 platform: one window around the shared web view, and the event loop.

#include <string>
#include <vector>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include "../webkitgtk/containment.hpp"
#include "../webkitgtk/desktop.hpp"
#include "../webkitgtk/web_view.hpp"

namespace shell::platform {
namespace {

gboolean on_close_request(GtkWindow*, gpointer loop) {
  // The process ends as the loop does, and the window with it: kept until then, so that its web
  // view can still end the page's process.
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return TRUE;
}

// The window's own keys, caught before the web view sees them. Ctrl+Q and Ctrl+W close the
// window as its close button does, as in any one-window app. And some keys open toolkit
// furniture over the page, which holds the keyboard while it is open: the text widget WebKitGTK
// 6.0 keeps inside its view answers Shift+F10 and the Menu key with an English edit menu, Ctrl+.
// and Ctrl+; with GTK's emoji chooser, and GTK 4 opens its own inspector on Ctrl+Shift+I and D
// where no setting turns that off. F7 turns caret navigation on, and GTK 4.8 then ends the
// process on an assertion in that text widget's cursor blink (gtktextview.c, blink_cb), also
// in a bare window with a web view. Those keys do nothing here (the development build's web
// inspector stays on the right button's menu).
void add_window_keys(GtkWindow* window) {
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  auto* shortcuts = GTK_SHORTCUT_CONTROLLER(keys);
  gtk_shortcut_controller_add_shortcut(
      shortcuts, gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>q|<Control>w"),
                                  gtk_named_action_new("window.close")));
  // Handled, so that no one further down acts on them.
  GtkShortcutAction* swallow = gtk_callback_action_new(
      [](GtkWidget*, GVariant*, gpointer) -> gboolean { return TRUE; }, nullptr, nullptr);
  gtk_shortcut_controller_add_shortcut(
      shortcuts, gtk_shortcut_new(gtk_shortcut_trigger_parse_string(
                                      "<Shift>F10|Menu|<Control>period|<Control>semicolon|<Control>"
                                      "<Shift>i|<Control><Shift>d|F7"),
                                  swallow));
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

// The page is the window's only content, so the keyboard belongs in it. WebKitGTK 6.0 hands the
// focus back to the window when the page lets it go (a Tab pressed before the page has loaded,
// say), and GTK then gives it to a widget of the engine's own that passes no key to the page: the
// keyboard would be stuck there. Whatever else takes the focus, it goes back to the view.
void keep_focus_in(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect(window, "notify::focus-widget",
                   G_CALLBACK(+[](GtkWindow* window, GParamSpec*, WebKitWebView* view) {
                     if (gtk_window_get_focus(window) != GTK_WIDGET(view))
                       gtk_widget_grab_focus(GTK_WIDGET(view));
                   }),
                   view);
}

// GTK 4 takes a window's icon only from the icon theme, by name: the name the desktop entry uses,
// which an installed app finds. On X11 the icon's own pixels also go to the window, so that a run
// from the build tree shows it too.
void set_icon(GtkWindow* window, const Context& context) {
  gtk_window_set_icon_name(window, context.package.package_name.c_str());
#ifdef GDK_WINDOWING_X11
  const Icon& icon = context.default_window_icon;
  if (icon.rgba.size() != size_t{icon.width} * icon.height * 4 || icon.rgba.empty()) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!GDK_IS_X11_SURFACE(surface)) return;
  // _NET_WM_ICON: width, height, then one ARGB pixel per long.
  std::vector<unsigned long> data{icon.width, icon.height};
  for (size_t at = 0; at < icon.rgba.size(); at += 4) {
    const auto channel = [&](size_t offset) {
      return static_cast<unsigned long>(icon.rgba[at + offset]);
    };
    data.push_back(channel(3) << 24 | channel(0) << 16 | channel(1) << 8 | channel(2));
  }
  GdkDisplay* display = gdk_surface_get_display(surface);
  XChangeProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"),
                  gdk_x11_get_xatom_by_name_for_display(display, "CARDINAL"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
#endif
}

}  // namespace

RunError run(const Context& context, const WindowConfig& config, Page page) {
  // The program name becomes the window's class, which desktops match with the menu entry.
  g_set_prgname(context.package.package_name.c_str());
  // The environment is set (prepare_process_environment): from here on, threads may start.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  webkitgtk::quit_on_signals(loop);
  // A later launch brings this window forward and ends; this one keeps its state and its tasks.
  static GtkWindow* window = nullptr;
  webkitgtk::claim_instance(context.config.identifier, [](const std::string& token) {
    webkitgtk::present_for_launch(window, token);
  });
  if (!gtk_init_check()) {
    webkitgtk::remove_run_files();
    return {webkitgtk::no_display_message()};
  }

  // The page's web process takes longest to start: it starts first, and the window is built while
  // it does.
  WebKitWebView* view = webkitgtk::new_web_view(page);
  webkitgtk::load(view, page);

  window = GTK_WINDOW(gtk_window_new());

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
  add_window_keys(window);
  keep_focus_in(window, view);
  gtk_widget_realize(GTK_WIDGET(window));
  set_icon(window, context);

  // The keyboard starts in the page, so that its first control can have the focus at once.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  if (config.visible) gtk_window_present(window);

  g_main_loop_run(loop);
  if (page.ending) page.ending();
  webkitgtk::end_web_process(view);
  webkitgtk::end_process();
}

}  // namespace shell::platform
