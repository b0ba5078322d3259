// The GTK 3 + WebKit2GTK 4.1 platform: one window around the shared web view, and the event loop.
// This is the backend whose page reaches the accessibility tree on GTK releases before 4.10.

#include <string>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "../webkitgtk/appearance.hpp"
#include "../webkitgtk/containment.hpp"
#include "../webkitgtk/desktop.hpp"
#include "../webkitgtk/web_view.hpp"

namespace shell::platform {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer loop) {
  // The process ends as the loop does, and the window with it: kept until then, so that its web
  // view can still end the page's process.
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return TRUE;
}

// Ctrl+Q and Ctrl+W close the window as its close button does, as in any one-window app. The
// window sees a key before its web view does.
gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers != GDK_CONTROL_MASK || (key != GDK_KEY_q && key != GDK_KEY_w)) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

// The shell's icon for every window that sets none of its own.
void set_default_icon(const Icon& icon) {
  if (icon.rgba.size() != size_t{icon.width} * icon.height * 4 || icon.rgba.empty()) return;
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);
}

// GTK 3 gives a window that cannot be resized its child's natural size, and a web view's natural
// size is its page's. A page taller than the window (larger text) grew the window, and since a page
// is never shorter than its view, the window kept that size after the text came back to normal.
// This frame asks for its size request and nothing more, and gives its child all of it; with a
// title bar of the window's own (lay_title_bar_over), the bar's height more, and the bar the top
// of the child.
struct FixedFrame {
  GtkBin parent;
  GtkWidget* title_bar;  // an internal child, as GTK's own title bar is the window's
};
struct FixedFrameClass {
  GtkBinClass parent;
};
G_DEFINE_TYPE(FixedFrame, fixed_frame, GTK_TYPE_BIN)

FixedFrame* fixed_frame(GtkWidget* widget) {
  return G_TYPE_CHECK_INSTANCE_CAST(widget, fixed_frame_get_type(), FixedFrame);
}

// GTK raises both figures to the size request.
void ask_for_size_request_width(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* bar = fixed_frame(widget)->title_bar)
    gtk_widget_get_preferred_width(bar, minimum, nullptr);
  *natural = *minimum;
}

void ask_for_size_request_height(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  if (GtkWidget* bar = fixed_frame(widget)->title_bar) {
    int requested = 0, bar_height = 0;
    gtk_widget_get_size_request(widget, nullptr, &requested);
    gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
    *minimum = *natural = requested + bar_height;
  }
}

void give_child_everything(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child && gtk_widget_get_visible(child)) {
    gtk_widget_get_preferred_size(child, nullptr, nullptr);  // GTK wants it asked before allocating
    gtk_widget_size_allocate(child, allocation);
  }
  GtkWidget* bar = fixed_frame(widget)->title_bar;
  if (!bar) return;
  int bar_height = 0;
  gtk_widget_get_preferred_height_for_width(bar, allocation->width, nullptr, &bar_height);
  GtkAllocation top = {allocation->x, allocation->y, allocation->width, bar_height};
  gtk_widget_size_allocate(bar, &top);
  if (child && WEBKIT_IS_WEB_VIEW(child))
    webkitgtk::leave_room_for_title_bar(WEBKIT_WEB_VIEW(child), bar_height, allocation->height);
}

// The bar comes last, so that it is drawn over the page; a screen reader's walk of the window's
// children (which skips internal ones) does not meet it, as it does not meet GTK's own title bar.
void each_child(GtkContainer* container, gboolean include_internals, GtkCallback callback,
                gpointer data) {
  GtkWidget* bar = fixed_frame(GTK_WIDGET(container))->title_bar;
  GTK_CONTAINER_CLASS(fixed_frame_parent_class)
      ->forall(container, include_internals, callback, data);
  if (include_internals && bar) callback(bar, data);
}

void remove_child(GtkContainer* container, GtkWidget* child) {
  FixedFrame* frame = fixed_frame(GTK_WIDGET(container));
  if (child != frame->title_bar) {
    GTK_CONTAINER_CLASS(fixed_frame_parent_class)->remove(container, child);
    return;
  }
  gtk_widget_unparent(child);
  frame->title_bar = nullptr;
}

// The engine draws the page in a window of its own, which would cover the bar's: the bar's goes on
// top once both are there.
void map_bar_on_top(GtkWidget* widget) {
  GTK_WIDGET_CLASS(fixed_frame_parent_class)->map(widget);
  GtkWidget* bar = fixed_frame(widget)->title_bar;
  if (bar && gtk_widget_get_realized(bar)) gdk_window_raise(gtk_widget_get_window(bar));
}

void fixed_frame_class_init(FixedFrameClass* frame_class) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(frame_class);
  widget_class->get_preferred_width = ask_for_size_request_width;
  widget_class->get_preferred_height = ask_for_size_request_height;
  widget_class->size_allocate = give_child_everything;
  widget_class->map = map_bar_on_top;
  GtkContainerClass* container_class = GTK_CONTAINER_CLASS(frame_class);
  container_class->forall = each_child;
  container_class->remove = remove_child;
  // A layout box, as the window's other ones read to a screen reader, which skips them.
  gtk_widget_class_set_accessible_role(widget_class, ATK_ROLE_FILLER);
}

void fixed_frame_init(FixedFrame* frame) {
  gtk_widget_set_has_window(GTK_WIDGET(frame), FALSE);
}

// Where GTK draws the window's title bar itself (on GNOME, and on other Wayland desktops that leave
// decorations to the client), it puts it above the window's content, and a magnifier's focus
// tracking then misses the focus by the bar's height: GNOME Shell adds an object's extents in
// window coordinates to the frame's origin, and the engine counts them from the web view. There the
// view takes the whole frame and a title bar of the window's own lies over the page's top, which
// the page keeps free. Where the desktop draws the decorations (X11, KDE), the window is GTK's.
// Both answers are GTK's own (gtk_window_should_use_csd).
bool draws_own_title_bar(const WindowConfig& config) {
  if (!config.decorations || config.fullscreen || config.resizable) return false;
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_WAYLAND_DISPLAY(display)) return !gdk_wayland_display_prefers_ssd(display);
#endif
  return g_strcmp0(g_getenv("GTK_CSD"), "1") == 0;
}

// A press on the bar moves the window, and the other button opens the desktop's window menu, as on
// GTK's own title bar. Presses on the close button stay the button's.
gboolean on_title_bar_press(GtkWidget*, GdkEventButton* event, gpointer window) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_PRIMARY) {
    gtk_window_begin_move_drag(GTK_WINDOW(window), int(event->button), int(event->x_root),
                               int(event->y_root), event->time);
    return TRUE;
  }
  if (event->button == GDK_BUTTON_SECONDARY)
    return gdk_window_show_window_menu(gtk_widget_get_window(GTK_WIDGET(window)),
                                       reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

// GTK's own title bar gives way to an empty one, and a header bar drawn as GTK draws its own (the
// same settings and style classes, so the same height, theme, dark style and high contrast) lies
// over the top of the frame's child. The bar's title follows the window's. The empty bar is an
// empty frame: a box would get the title bar's height from the theme.
void lay_title_bar_over(GtkWindow* window, GtkWidget* frame) {
  GtkWidget* nothing = GTK_WIDGET(g_object_new(fixed_frame_get_type(), nullptr));
  gtk_widget_show(nothing);
  gtk_window_set_titlebar(window, nothing);

  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_has_subtitle(GTK_HEADER_BAR(bar), FALSE);
  g_object_set(bar, "spacing", 0, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(bar);
  gtk_style_context_add_class(style, GTK_STYLE_CLASS_TITLEBAR);
  gtk_style_context_add_class(style, "default-decoration");
  g_object_bind_property(window, "title", bar, "title", G_BINDING_SYNC_CREATE);
  // A window of its own, so that it can be drawn over the engine's and take the presses.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), bar);
  g_signal_connect(box, "button-press-event", G_CALLBACK(on_title_bar_press), window);
  gtk_widget_show_all(box);
  fixed_frame(frame)->title_bar = box;
  gtk_widget_set_parent(box, frame);
}

// GTK tells a screen reader that the keyboard is back in the window as a focus on the web view's
// own accessible object: a filler the engine makes with no state at all, which the screen reader
// reads as an unnamed, greyed-out object ("grayed.", an empty braille line) before the page hands
// it its focused control. The object is as usable as the view, which nothing here makes
// insensitive: it says so as the window becomes active, before GTK reports that focus (from an
// idle callback), and screen readers keep the states they are told of.
void on_active_changed(GtkWindow* window, GParamSpec*, WebKitWebView* view) {
  if (!gtk_window_is_active(window)) return;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(view));
  atk_object_notify_state_change(accessible, ATK_STATE_ENABLED, TRUE);
  atk_object_notify_state_change(accessible, ATK_STATE_SENSITIVE, TRUE);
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
  if (!gtk_init_check(nullptr, nullptr)) {
    webkitgtk::remove_run_files();
    return {webkitgtk::no_display_message()};
  }

  // The page's web process takes longest to start: it starts first, and the window is built while
  // it does.
  WebKitWebView* view = webkitgtk::new_web_view(page);
  webkitgtk::load(view, page);

  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  set_default_icon(context.default_window_icon);

  gtk_window_set_title(window, config.title.c_str());
  const int width = static_cast<int>(config.width), height = static_cast<int>(config.height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.resizable) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  } else {
    // A window that cannot be resized takes its child's size and gets min = max hints: the
    // frame's, whatever the page holds.
    GtkWidget* frame = GTK_WIDGET(g_object_new(fixed_frame_get_type(), nullptr));
    gtk_widget_set_size_request(frame, width, height);
    gtk_container_add(GTK_CONTAINER(frame), GTK_WIDGET(view));
    if (draws_own_title_bar(config)) lay_title_bar_over(window, frame);
    gtk_container_add(GTK_CONTAINER(window), frame);
    gtk_widget_show(frame);
  }
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), loop);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), view);

  gtk_widget_show(GTK_WIDGET(view));
  // The keyboard starts in the page, so that its first control can have the focus at once.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  if (config.visible) gtk_window_present(window);

  g_main_loop_run(loop);
  if (page.ending) page.ending();
  webkitgtk::end_web_process(view);
  webkitgtk::end_process();
}

}  // namespace shell::platform
