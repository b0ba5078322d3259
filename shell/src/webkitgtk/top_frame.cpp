#include "top_frame.hpp"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

constexpr const char* kRules = "top-frame";
// The engine's error code for a load that content rules blocked, which its public list of policy
// errors leaves out ("The URL was blocked by a content blocker").
constexpr int kBlockedByContentRules = 104;

struct Compiling {
  WebKitUserContentManager* content;
  WebKitUserContentFilterStore* store;
  std::string folder;
  void (*done)(bool kept, gpointer data);
  gpointer data;
};

// A regular expression that matches `text` and nothing else.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.*+?()[]{}|", c)) out += '\\';
    out += c;
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every document of the top frame is blocked, except those of the page origin. Frames are left to
// their own navigations. Addresses with no request behind them (about:blank, data:, the shell's own
// pages) the rules do not see: the view decides on those itself.
std::string rules_for(const std::string& origin) {
  const std::string top_documents =
      R"("resource-type": ["document"], "load-context": ["top-frame"])";
  return R"([{"trigger": {"url-filter": ".*", )" + top_documents +
         R"(}, "action": {"type": "block"}}, {"trigger": {"url-filter": )" +
         json_string("^" + literal(origin + "/")) + ", " + top_documents +
         R"(}, "action": {"type": "ignore-previous-rules"}}])";
}

void removed(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Compiling> compiling(static_cast<Compiling*>(data));
  webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result,
                                                 nullptr);
  g_rmdir(compiling->folder.c_str());
  g_object_unref(compiling->store);
  g_object_unref(compiling->content);
}

// The compiled rules stay mapped in memory, also for the web processes started later: their file
// is not needed once they are loaded.
void saved(GObject* store, GAsyncResult* result, gpointer data) {
  guarded("the top frame's rules", [&] {
    auto* compiling = static_cast<Compiling*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter) {
      webkit_user_content_manager_add_filter(compiling->content, filter);
      webkit_user_content_filter_unref(filter);
    } else {
      std::fprintf(stderr,
                   "web view: the rules that keep the top frame on the page could not be compiled "
                   "(%s); a way out of the page is refused once its answer comes\n",
                   error->message);
      g_error_free(error);
    }
    compiling->done(filter != nullptr, compiling->data);
    webkit_user_content_filter_store_remove(compiling->store, kRules, nullptr, removed, compiling);
  });
}

}  // namespace

void keep_top_frame_on(const std::string& origin, WebKitUserContentManager* content,
                       void (*done)(bool kept, gpointer data), gpointer data) {
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("qelvar-rules-XXXXXX", &error);
  if (!folder) {
    std::fprintf(stderr,
                 "web view: no folder for the rules that keep the top frame on the page (%s); a "
                 "way out of the page is refused once its answer comes\n",
                 error->message);
    g_error_free(error);
    done(false, data);
    return;
  }
  auto* compiling = new Compiling{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)),
                                  webkit_user_content_filter_store_new(folder), folder, done, data};
  g_free(folder);
  const std::string rules = rules_for(origin);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(compiling->store, kRules, source, nullptr, saved,
                                        compiling);
  g_bytes_unref(source);
}

bool blocked_by_top_frame_rules(const GError* error) {
  return error->domain == WEBKIT_POLICY_ERROR && error->code == kBlockedByContentRules;
}

}  // namespace shell::platform::webkitgtk
