// The GTK 3 + WebKit2GTK 4.1 platform: one window around the shared web view, and the event loop.
// This is the backend whose page reaches the accessibility tree on GTK releases before 4.10.

#include <string>

#include <gtk/gtk.h>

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
// This frame asks for its size request and nothing more, and gives its child all of it.
struct FixedFrame {
  GtkBin parent;
};
struct FixedFrameClass {
  GtkBinClass parent;
};
G_DEFINE_TYPE(FixedFrame, fixed_frame, GTK_TYPE_BIN)

// GTK raises both figures to the size request.
void ask_for_size_request(GtkWidget*, int* minimum, int* natural) {
  *minimum = *natural = 0;
}

void give_child_everything(GtkWidget* frame, GtkAllocation* allocation) {
  gtk_widget_set_allocation(frame, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(frame));
  if (!child || !gtk_widget_get_visible(child)) return;
  gtk_widget_get_preferred_size(child, nullptr, nullptr);  // GTK wants it asked before allocating
  gtk_widget_size_allocate(child, allocation);
}

void fixed_frame_class_init(FixedFrameClass* frame_class) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(frame_class);
  widget_class->get_preferred_width = ask_for_size_request;
  widget_class->get_preferred_height = ask_for_size_request;
  widget_class->size_allocate = give_child_everything;
  // A layout box, as the window's other ones read to a screen reader, which skips them.
  gtk_widget_class_set_accessible_role(widget_class, ATK_ROLE_FILLER);
}

void fixed_frame_init(FixedFrame* frame) {
  gtk_widget_set_has_window(GTK_WIDGET(frame), FALSE);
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
    gtk_container_add(GTK_CONTAINER(window), frame);
    gtk_widget_show(frame);
  }
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), loop);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);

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
