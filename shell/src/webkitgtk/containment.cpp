#include "containment.hpp"

#include <cstdio>

namespace shell::platform::webkitgtk {
namespace {

// The check of whether WebKit's sandbox can start here: bwrap run the way WebKit runs it, in new
// user, PID, network and IPC namespaces, on a command that does nothing.
struct SandboxCheck {
  bool started = false;
  GSubprocess* bwrap = nullptr;  // until its answer is read; null if it could not start
  std::string why;               // why it could not start
};

SandboxCheck& sandbox_check() {
  static SandboxCheck check;
  return check;
}

// Why WebKit's sandbox cannot start here, or empty if it can.
std::string sandbox_unavailable() {
  start_sandbox_check();
  SandboxCheck& check = sandbox_check();
  if (!check.bwrap) return check.why;
  gchar* err = nullptr;
  std::string why;
  if (!g_subprocess_communicate_utf8(check.bwrap, nullptr, nullptr, nullptr, &err, nullptr))
    why = "bwrap did not answer";
  else if (!g_subprocess_get_successful(check.bwrap))
    why = err && *err ? g_strchomp(err) : "bwrap failed";
  g_free(err);
  g_clear_object(&check.bwrap);
  return why;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  std::fprintf(stderr, "web view: refused the page's request for %s\n",
               G_OBJECT_TYPE_NAME(request));
  return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, gpointer, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

}  // namespace

void start_sandbox_check() {
  SandboxCheck& check = sandbox_check();
  if (check.started) return;
  check.started = true;
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) {
    check.why = "bwrap is not installed";
    return;
  }
  const gchar* argv[] = {
      bwrap,   "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
      "--dev", "/dev",          "/bin/true",         nullptr};
  GError* error = nullptr;
  check.bwrap = g_subprocess_newv(
      argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (!check.bwrap) {
    check.why = error->message;
    g_error_free(error);
  }
  g_free(bwrap);
}

WebKitWebContext* contained_context() {
  static WebKitWebContext* context = [] {
    const std::string why = sandbox_unavailable();
    if (!why.empty()) {
      std::fprintf(stderr,
                   "web view: WebKit's sandbox cannot start here (%s); the page's web process runs "
                   "without it\n",
                   why.c_str());
#if SHELL_WEBKIT_6
      // WebKitGTK 6.0 has no switch but this one, read as its web context is made; without it the
      // engine would start its bus proxy in the sandbox anyway and end the process when it fails.
      g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
#endif
    }
#if SHELL_WEBKIT_6
    // Website data lives in the view's network session here: see `new_contained_view`.
    return webkit_web_context_get_default();
#else
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, why.empty());
    return context;
#endif
  }();
  return context;
}

WebKitWebView* new_contained_view(WebKitWebContext* context, WebKitUserContentManager* content) {
#if SHELL_WEBKIT_6
  (void)context;  // the default one, which every view of the process shares
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "network-session", session, nullptr));
  g_object_unref(session);
  return view;
#else
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                      "web-context", context, nullptr));
#endif
}

void contain(WebKitWebView* view, bool developer_tools) {
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  if (developer_tools)
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  else
    g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
}

WebKitUserStyleSheet* unselectable_text_style(const char* const* allow_list) {
  return webkit_user_style_sheet_new("html { -webkit-user-select: none; user-select: none; }",
                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_STYLE_LEVEL_USER, allow_list, nullptr);
}

}  // namespace shell::platform::webkitgtk
