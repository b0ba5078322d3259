// The GTK 4 + WebKitGTK 6.0 platform: one window around the shared web view, and the event loop.

#include <algorithm>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include "../webkitgtk/appearance.hpp"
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

// Where GTK draws the window's title bar itself (on GNOME, and on other Wayland desktops that leave
// decorations to the client), it puts it above the window's content, and a magnifier's focus
// tracking then misses the focus by the bar's height: GNOME Shell adds an object's extents in
// window coordinates to the frame's origin, and the engine counts them from the web view. There the
// view takes the whole frame and a title bar of the window's own lies over the page's top, which
// the page keeps free. Where the desktop draws the decorations (X11, KDE), the window is GTK's.
// GTK's own rule (gtk_window_should_use_csd): on Wayland, the client's unless the compositor offers
// KDE's decoration protocol (KWin's and wlroots' say "server" there), elsewhere only with
// GTK_CSD=1.
bool draws_own_title_bar(const WindowConfig& config) {
  if (!config.decorations || config.fullscreen || config.resizable) return false;
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_WAYLAND_DISPLAY(display))
    return !gdk_wayland_display_query_registry(display, "org_kde_kwin_server_decoration_manager");
#endif
  return g_strcmp0(g_getenv("GTK_CSD"), "1") == 0;
}

// The window's content with a title bar over its top: the content's fixed size, the bar's height
// more, the view given all of it and the bar its top. A web view asks for its page's size, which
// is not the window's: it is measured, as GTK wants before an allocation, and not heeded.
struct TitledContent {
  int width, height;
  GtkWidget* view;
  GtkWidget* bar;
};

void measure_titled(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural,
                    int*, int*) {
  auto* content = static_cast<TitledContent*>(g_object_get_data(G_OBJECT(widget), "titled"));
  int view = 0, bar_minimum = 0, bar = 0;
  gtk_widget_measure(content->view, orientation, -1, &view, nullptr, nullptr, nullptr);
  gtk_widget_measure(content->bar, orientation, -1, &bar_minimum, &bar, nullptr, nullptr);
  if (orientation == GTK_ORIENTATION_HORIZONTAL)
    *minimum = *natural = std::max({content->width, view, bar_minimum});
  else
    *minimum = *natural = std::max(content->height + bar, view);
}

void allocate_titled(GtkWidget* widget, int width, int height, int) {
  auto* content = static_cast<TitledContent*>(g_object_get_data(G_OBJECT(widget), "titled"));
  gtk_widget_allocate(content->view, width, height, -1, nullptr);
  int bar = 0;
  gtk_widget_measure(content->bar, GTK_ORIENTATION_VERTICAL, width, nullptr, &bar, nullptr,
                     nullptr);
  gtk_widget_allocate(content->bar, width, bar, -1, nullptr);
  webkitgtk::leave_room_for_title_bar(WEBKIT_WEB_VIEW(content->view), bar, height);
}

// GTK's own title bar gives way to an empty one, and a header bar made as GTK makes its own (the
// same style classes, so the same height, theme, dark style and high contrast; its title the
// window's, and a drag on it moves the window) lies over the top of the view.
GtkWidget* titled_content(GtkWindow* window, WebKitWebView* view, int width, int height) {
  // Hidden: shown, it would get the title bar's height from the theme.
  GtkWidget* nothing = gtk_label_new(nullptr);
  gtk_widget_set_visible(nothing, FALSE);
  gtk_window_set_titlebar(window, nothing);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_widget_add_css_class(bar, "titlebar");
  gtk_widget_add_css_class(bar, "default-decoration");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(view));
  gtk_box_append(GTK_BOX(box), bar);  // last, so drawn over the page and first to take a click
  g_object_set_data_full(G_OBJECT(box), "titled",
                         new TitledContent{width, height, GTK_WIDGET(view), bar},
                         [](gpointer data) { delete static_cast<TitledContent*>(data); });
  gtk_widget_set_layout_manager(box,
                                gtk_custom_layout_new(nullptr, measure_titled, allocate_titled));
  return box;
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
  if (draws_own_title_bar(config)) {
    gtk_window_set_child(window, titled_content(window, view, width, height));
  } else {
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_set_child(window, GTK_WIDGET(view));
  }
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
