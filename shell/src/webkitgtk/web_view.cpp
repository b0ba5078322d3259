#include "web_view.hpp"

#include <cstdio>

#include "channel.hpp"
#include "scheme.hpp"
#include "shell/recovery.hpp"

namespace shell::platform::webkitgtk {
namespace {

// What the view keeps of its page to load it again, and whether the waiting page stands in for it.
struct Keeper {
  WebKitWebView* view = nullptr;
  std::string url;
  std::string origin;        // of `url`: only its failed loads bring up the waiting page
  std::string waiting_page;  // empty for a release's page, which has no server to wait for
  bool waiting = false;
  guint retry = 0;  // the pending retry's source while the waiting page is up
  ProcessDeaths deaths;
};

std::string origin_of(const char* uri) {
  auto url = uri ? Url::parse(uri) : std::nullopt;
  return url ? url->origin() : "";
}

gboolean retry_page(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  keeper->retry = 0;
  if (keeper->waiting) webkit_web_view_load_uri(keeper->view, keeper->url.c_str());
  return G_SOURCE_REMOVE;
}

// A development page whose server does not answer: the waiting page instead of the engine's own
// error page, and another try each second. A failed try leaves the waiting page shown, so it does
// not flicker. Loads cancelled by another load, other origins' failures and a release's are left
// to the engine.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri,
                        GError* error, gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  if (keeper->waiting_page.empty() || origin_of(failing_uri) != keeper->origin ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  if (!keeper->waiting) {
    std::fprintf(stderr, "web view: %s does not answer (%s); waiting for it\n", keeper->url.c_str(),
                 error->message);
    keeper->waiting = true;
    webkit_web_view_load_html(view, keeper->waiting_page.c_str(), nullptr);
  }
  if (!keeper->retry) keeper->retry = g_timeout_add(1000, retry_page, keeper);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  // The shell's own pages are loaded as HTML without an address, so they commit as about:blank.
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && uri && !g_str_has_prefix(uri, "about:"))
    keeper->waiting = false;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the application";
  }
  return "ended";
}

// The page's web process is gone, and with it the page and its calls in flight (their answers
// go nowhere). The native side holds the state, so a fresh load of the page shows it as it is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  if (keeper->deaths.reload_after(ProcessDeaths::Clock::now())) {
    std::fprintf(stderr, "web view: the page's web process %s; loading the page again\n",
                 termination_reason(reason));
    keeper->waiting = false;  // the dead process took the waiting page too
    webkit_web_view_load_uri(view, keeper->url.c_str());
  } else {
    std::fprintf(
        stderr,
        "web view: the page's web process %s too often (%d times within %lld s); showing the error "
        "page instead of loading it again\n",
        termination_reason(reason), ProcessDeaths::kLimit,
        static_cast<long long>(ProcessDeaths::kSpan.count()));
    keeper->waiting = false;
    webkit_web_view_load_html(view, crashed_page(keeper->url).c_str(), nullptr);
  }
}

}  // namespace

WebKitWebView* new_web_view(Page& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!page.api_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(page.api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // WebKit's DMA-BUF renderer serves accelerated compositing only, which the view turns off below,
  // yet setting it up costs the UI process 2-5 MB (bench/RESULTS.md). Read when the web context is
  // made, so set before; a user's own choice still wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // One page from one origin needs no memory cache of pages and resources; it costs the web process
  // several megabytes.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (page.serve) register_scheme(page.url, std::move(page.serve));
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // No accelerated compositing: its GL context costs the web process about 45 MB PSS, and the
  // page's few 2D animations paint fine without it (bench/RESULTS.md has the figures).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* keeper = new Keeper;  // lives as long as the process
  keeper->view = view;
  keeper->url = page.url;
  keeper->origin = origin_of(page.url.c_str());
  keeper->waiting_page = std::move(page.waiting_page);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), keeper);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), keeper);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), keeper);

  connect_channel(view, std::move(page.deliver));
  g_object_unref(content);
  return view;
}

void load(WebKitWebView* view, const Page& page) {
  webkit_web_view_load_uri(view, page.url.c_str());
}

}  // namespace shell::platform::webkitgtk
