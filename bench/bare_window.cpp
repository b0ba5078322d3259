// The floor the real window is measured against: the same window and web view on the same page,
// with the light settings and the sandbox a careful shell picks, and nothing else of ours. Its
// "bridge" script message handler answers every message at once with a fixed envelope, whatever the
// page posted: no request key, no origin check, no routing. Built against the backend of the build
// it is in (GTK 3 + WebKit2GTK 4.1 or GTK 4 + WebKitGTK 6.0).
//
//     bare_window        the page at http://127.0.0.1:1420/ (the bench's page server)
//     bare_window DIR    the files of DIR (a built page) through a URI scheme of its own, with the
//                        release page's headers, and a window.bridge that posts one string

#include <gtk/gtk.h>
#include <string.h>
#if GTK_MAJOR_VERSION >= 4
#include <webkit/webkit.h>
#else
#include <webkit2/webkit2.h>
#endif

namespace {

constexpr char kPage[] = "http://127.0.0.1:1420/";
constexpr char kSchemePage[] = "bare://app/";

// The release page's policy and headers, so that the engine checks the same things.
constexpr char kPolicy[] =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// What a page built for the app calls: window.bridge.invoke, one string posted per call.
constexpr char kBridgeShim[] = R"js(
window.bridge = Object.freeze({
  invoke(name, args) {
    const message = `{"name":${JSON.stringify(name)},"args":${JSON.stringify(args ?? {})}}`;
    return window.webkit.messageHandlers.bridge.postMessage(message).then((envelope) => {
      const answer = JSON.parse(envelope);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  },
});
)js";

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

const char* content_type(const char* path) {
  static const char* const kTypes[][2] = {{".html", "text/html"},
                                          {".js", "text/javascript"},
                                          {".css", "text/css"},
                                          {".svg", "image/svg+xml"},
                                          {".json", "application/json"}};
  for (const auto& [extension, type] : kTypes)
    if (g_str_has_suffix(path, extension)) return type;
  return "application/octet-stream";
}

// Each request read from the directory and answered at once, as the app answers from memory.
void serve_file(WebKitURISchemeRequest* request, gpointer directory) {
  // Read through the address, as the app's handler does (bench/first_answer_probe times that call).
  const char* path = webkit_uri_scheme_request_get_uri(request) + strlen(kSchemePage) - 1;
  if (strcmp(path, "/") == 0) path = "/index.html";
  gchar* file = g_build_filename(static_cast<const char*>(directory), path, nullptr);
  gchar* data = nullptr;
  gsize size = 0;
  const bool found = !strstr(path, "..") && g_file_get_contents(file, &data, &size, nullptr);
  g_free(file);
  if (!found) data = g_strdup("404 Not Found\n"), size = strlen(data);
  GInputStream* body = g_memory_input_stream_new_from_data(data, gssize(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, gint64(size));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  const char* type = found ? content_type(path) : "text/plain";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, type, nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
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

int main(int argc, char** argv) {
  const char* directory = argc > 1 ? argv[1] : nullptr;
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
  // The light settings a careful shell picks, so that both render and cache alike: no memory
  // cache of pages and resources, no accelerated compositing, and the web process in WebKit's
  // sandbox (always on with WebKitGTK 6.0, a choice with 4.1).
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#if GTK_MAJOR_VERSION < 4
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
#endif
  if (directory) {
    WebKitUserScript* shim =
        webkit_user_script_new(kBridgeShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    webkit_web_context_register_uri_scheme(web_context, "bare", serve_file,
                                           const_cast<char*>(directory), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  }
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

  webkit_web_view_load_uri(view, directory ? kSchemePage : kPage);
  gtk_window_present(window);
  g_main_loop_run(loop);
  return 0;
}
