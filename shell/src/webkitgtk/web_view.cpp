#include "web_view.hpp"

#include "channel.hpp"

namespace shell::platform::webkitgtk {

WebKitWebView* new_web_view(Page& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!page.api_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(page.api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // One page from one origin needs no memory cache of pages and resources; it costs the web process
  // several megabytes.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // No accelerated compositing: its GL context costs the web process about 45 MB PSS, and the
  // page's few 2D animations paint fine without it (bench/RESULTS.md has the figures).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  connect_channel(view, std::move(page.deliver));
  g_object_unref(content);
  return view;
}

void load(WebKitWebView* view, const Page& page) {
  webkit_web_view_load_uri(view, page.url.c_str());
}

}  // namespace shell::platform::webkitgtk
