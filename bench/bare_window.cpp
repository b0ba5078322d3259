// The floor the real window is measured against: the same window and web view on the same page,
// with the app's light settings and nothing else of ours. Its "bridge" script message handler
// answers every message at once with a fixed envelope, whatever the page posted: no request key, no
// origin check, no routing. Built against the backend of the build it is in (GTK 3 + WebKit2GTK 4.1
// or GTK 4 + WebKitGTK 6.0). Takes no arguments.

#include <gtk/gtk.h>
#if GTK_MAJOR_VERSION >= 4
#include <webkit/webkit.h>
#else
#include <webkit2/webkit2.h>
#endif

namespace {

constexpr char kPage[] = "http://127.0.0.1:1420/";

// What the app answers to get_vpn_status at start, so the page parses the same text.
constexpr char kEnvelope[] =
    R"j({"ok":true,"value":{"is_connected":false,"active_server":null,"current_latency_ms":0,)j"
    R"j("quota_used_gb":42.8,"quota_total_gb":300.0,)j"
    R"j("routing_mode":"Dev Registries (GitHub, npm, PyPI)"}})j";

// The envelope as bytes with their length, made once: the cheapest way to hand JSC a string.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  static GBytes* const envelope = g_bytes_new_static(kEnvelope, sizeof kEnvelope - 1);
  JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(message), envelope);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

#if GTK_MAJOR_VERSION >= 4
gboolean on_close_request(GtkWindow*, gpointer loop) {
  quit(loop);
  return FALSE;
}
#else
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer loop) {
  quit(loop);
  return FALSE;
}
#endif

}  // namespace

int main() {
#if GTK_MAJOR_VERSION >= 4
  g_setenv("GSK_RENDERER", "cairo", FALSE);  // the app's renderer default, so both draw alike
  if (!gtk_init_check()) return 1;
#else
  if (!gtk_init_check(nullptr, nullptr)) return 1;
#endif
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                         nullptr);
  // The app's light settings, so that both render and cache alike: no memory cache of pages and
  // resources, no accelerated compositing.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(content);

#if GTK_MAJOR_VERSION >= 4
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_child(window, GTK_WIDGET(view));
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), loop);
#else
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), loop);
  gtk_widget_show(GTK_WIDGET(view));
#endif
  gtk_window_set_title(window, "bare");
  gtk_window_set_default_size(window, 460, 660);
  gtk_window_set_resizable(window, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view), 460, 660);

  webkit_web_view_load_uri(view, kPage);
  gtk_window_present(window);
  g_main_loop_run(loop);
  return 0;
}
