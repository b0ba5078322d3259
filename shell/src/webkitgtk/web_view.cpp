#include "web_view.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "appearance.hpp"
#include "channel.hpp"
#include "containment.hpp"
#include "desktop.hpp"
#include "guard.hpp"
#include "responsiveness.hpp"
#include "scheme.hpp"
#include "screen_readers.hpp"
#include "shell/recovery.hpp"
#include "top_frame.hpp"

namespace shell::platform::webkitgtk {
namespace {

// A development page that has started to load and not committed by then shows the waiting page:
// a server that takes the connection and never answers would otherwise leave the window blank.
// Loads of the page commit within a second on a busy machine once its web process has started.
constexpr guint kCommitWithinSeconds = 5;
// How long a page that has fallen silent may stay so before its web process is ended.
constexpr guint kSilentForAtMostSeconds = 10;
// The app's status when it cannot go on, as at a failed start.
constexpr int kCannotGoOn = 101;

// What the view keeps of its page to load it again, whether the waiting page stands in for it, and
// whether a page of the shell's own is on its way.
struct Keeper {
  WebKitWebView* view = nullptr;
  std::string url;
  std::string origin;        // of `url`: the only origin the top frame may show
  std::string waiting_page;  // empty for a release's page, which has no server to wait for
  bool served = false;       // a release's page, on the shell's own scheme: it is never framed
  bool waiting = false;
  bool shell_page_loading = false;  // the waiting or crash page, which has no address of its own
  guint retry = 0;                  // the pending retry's source while the waiting page is up
  guint uncommitted = 0;            // the time limit of a load of the page not yet committed
  // Whether the engine's rules that keep the top frame on the page origin are in place, or could
  // not be had (top_frame.hpp); and the last address off the origin that a navigation asked for,
  // which names a refused redirect.
  bool rules_settled = false;
  std::string asked_away;
  guint ending = 0;   // the end of a silent page's web process
  std::string title;  // the window's own title, while it says that the page does not answer
  ProcessDeaths deaths;
};

std::string origin_of(const char* uri) {
  auto url = uri ? Url::parse(uri) : std::nullopt;
  return url ? url->origin() : "";
}

// The shell's own pages are loaded as HTML without an address, so they show as about:blank.
void show_shell_page(Keeper* keeper, const std::string& html) {
  keeper->shell_page_loading = true;
  webkit_web_view_load_html(keeper->view, html.c_str(), nullptr);
}

// Whether the top frame may go to `uri`: the page origin, or the shell's own page it is loading.
bool stays_on_page(Keeper* keeper, const char* uri) {
  if (origin_of(uri) == keeper->origin) return true;
  return keeper->shell_page_loading && g_strcmp0(uri, "about:blank") == 0;
}

void refuse(Keeper* keeper, const char* what, const char* uri) {
  std::fprintf(stderr, "web view: refused %s %s; the window stays on %s\n", what,
               uri ? uri : "(no address)", keeper->origin.c_str());
}

gboolean retry_page(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  keeper->retry = 0;
  if (keeper->waiting) webkit_web_view_load_uri(keeper->view, keeper->url.c_str());
  return G_SOURCE_REMOVE;
}

// The waiting page, said once on standard error, with another try a second later.
void wait_for_server(Keeper* keeper, const char* why) {
  if (!keeper->waiting) {
    std::fprintf(stderr, "web view: %s does not answer (%s); waiting for it\n", keeper->url.c_str(),
                 why);
    keeper->waiting = true;
    show_shell_page(keeper, keeper->waiting_page);
  }
  if (!keeper->retry) keeper->retry = g_timeout_add(1000, retry_page, keeper);
}

void stop_commit_limit(Keeper* keeper) {
  if (keeper->uncommitted) g_source_remove(keeper->uncommitted);
  keeper->uncommitted = 0;
}

// The server took the connection and has not answered: the load is given up (the waiting page's
// load stops it, or a later try's is stopped) and tried again, as after a refused connection.
gboolean on_commit_overdue(gpointer data) {
  return guarded("the page's load", gboolean(G_SOURCE_REMOVE), [&]() -> gboolean {
    auto* keeper = static_cast<Keeper*>(data);
    keeper->uncommitted = 0;
    if (keeper->waiting) webkit_web_view_stop_loading(keeper->view);
    const std::string why = "no answer within " + std::to_string(kCommitWithinSeconds) + " s";
    wait_for_server(keeper, why.c_str());
    return G_SOURCE_REMOVE;
  });
}

// A development page whose server does not answer: the waiting page instead of the engine's own
// error page, and another try each second. A failed try leaves the waiting page shown, so it does
// not flicker. Loads cancelled by another load and a release's failures are left to the engine.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                        gpointer data) {
  return guarded("a failed load", gboolean(TRUE), [&]() -> gboolean {
    auto* keeper = static_cast<Keeper*>(data);
    stop_commit_limit(keeper);
    const bool cancelled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    // Stopped by the rules before any request went out: the address is the failing one, or for a
    // redirect away from a load of the page (whose own address fails) the one the redirect asked
    // for. The page stays, and no engine error page replaces it.
    if (blocked_by_top_frame_rules(error)) {
      refuse(keeper, "to leave the page for",
             stays_on_page(keeper, failing_uri) ? keeper->asked_away.c_str() : failing_uri);
      return TRUE;
    }
    // A load away from the page that failed before it was refused: likewise.
    if (!stays_on_page(keeper, failing_uri)) {
      if (!cancelled) refuse(keeper, "to leave the page for", failing_uri);
      return TRUE;
    }
    if (keeper->waiting_page.empty() || cancelled) return FALSE;
    wait_for_server(keeper, error->message);
    return TRUE;
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // The top frame's loads start for the page, a page of the shell's own, or an address the rules
  // then block; only the first can wait on a server.
  if (event == WEBKIT_LOAD_STARTED && !keeper->waiting_page.empty() &&
      !keeper->shell_page_loading && !keeper->uncommitted)
    keeper->uncommitted = g_timeout_add_seconds(kCommitWithinSeconds, on_commit_overdue, keeper);
  if (event == WEBKIT_LOAD_COMMITTED) {
    stop_commit_limit(keeper);
    keeper->shell_page_loading = false;
    if (uri && !g_str_has_prefix(uri, "about:")) keeper->waiting = false;
  }
}

// The top frame never leaves the page origin: whatever asks for it (a dropped file or link, a
// script setting `location`, a link, a form, a redirect), the engine's rules block any other
// address before its request is sent (top_frame.hpp), the main resource's response from anywhere
// else would be refused too, and so is every new window (`window.open`, `target=_blank`). Frames
// inside a development page keep their own navigations; a release's page has no frames at all.
// What a navigation decision is about: the address it would load.
const char* requested_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean ignore(Keeper* keeper, WebKitPolicyDecision* decision, const char* what, const char* uri) {
  refuse(keeper, what, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Refused if it could not be decided: the window stays where it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto refuse_it = [decision] {
    webkit_policy_decision_ignore(decision);
    return gboolean(TRUE);
  };
  return guarded("a navigation decision", refuse_it, [&]() -> gboolean {
    auto* keeper = static_cast<Keeper*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return ignore(keeper, decision, "a new window for", requested_uri(decision));
      // about:blank commits without a response to decide on, so it is refused as it is asked for;
      // in a frame too, since the view cannot tell a frame's navigation from the top frame's. So is
      // every other address until the rules are in place, in the first milliseconds of the run.
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        const char* uri = requested_uri(decision);
        if (stays_on_page(keeper, uri)) return FALSE;
        if (g_strcmp0(uri, "about:blank") == 0 || !keeper->rules_settled)
          return ignore(keeper, decision, "to leave the page for", uri);
        keeper->asked_away = uri;
        return FALSE;
      }
      // The engine asks for every frame's document. A release's page served in a frame of its own
      // would run its scripts there (frame-ancestors is not applied on the shell's scheme).
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
          if (!keeper->served) return FALSE;
          std::fprintf(stderr, "web view: refused a frame of %s; the page is never framed\n", uri);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (stays_on_page(keeper, uri)) return FALSE;
        return ignore(keeper, decision, "to leave the page for", uri);
      }
    }
    return FALSE;
  });
}

// window.open asks for a new view without a policy decision first: none is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  refuse(static_cast<Keeper*>(data), "a new window for",
         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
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

GtkWindow* window_of(WebKitWebView* view) {
#if SHELL_WEBKIT_6
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
#else
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
#endif
}

// The window's title says so while the page does not answer: its picture stays as it was, and
// the title is what the desktop shows of a window elsewhere too (task switcher, screen reader).
void say_in_title(Keeper* keeper, bool silent) {
  GtkWindow* window = window_of(keeper->view);
  if (!window || silent == !keeper->title.empty()) return;
  if (silent) {
    const char* title = gtk_window_get_title(window);
    keeper->title = title ? title : "";
    gtk_window_set_title(window, (keeper->title + " (ne répond pas)").c_str());
  } else {
    gtk_window_set_title(window, keeper->title.c_str());
    keeper->title.clear();
  }
}

gboolean end_silent_page(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  keeper->ending = 0;
  std::fprintf(stderr,
               "web view: the page has not answered for %u s more; ending its web process\n",
               kSilentForAtMostSeconds);
  webkit_web_view_terminate_web_process(keeper->view);
  return G_SOURCE_REMOVE;
}

// A silent page is given a while to answer again (a long task of its own, a machine swapping),
// then its web process is ended and the page recovers as from any other death of it.
void on_answers_changed(bool answering, gpointer data) {
  guarded("the page's answers", [&] {
    auto* keeper = static_cast<Keeper*>(data);
    say_in_title(keeper, !answering);
    if (!answering) {
      std::fprintf(
          stderr,
          "web view: the page's web process does not answer; it is ended unless it answers "
          "within %u s\n",
          kSilentForAtMostSeconds);
      if (!keeper->ending)
        keeper->ending = g_timeout_add_seconds(kSilentForAtMostSeconds, end_silent_page, keeper);
    } else if (keeper->ending) {
      std::fprintf(stderr, "web view: the page's web process answers again\n");
      g_source_remove(keeper->ending);
      keeper->ending = 0;
    }
  });
}

// The page's web process is gone, and with it the page and its calls in flight (their answers
// go nowhere). The native side holds the state, so a fresh load of the page shows it as it is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  guarded("the page's web process ending", [&] {
    auto* keeper = static_cast<Keeper*>(data);
    // Any page, the error page too, needs a new web process, and the engine ends the app on a
    // signal where one cannot start: the app ends first, with its own line and status.
    if (const std::string why = why_sandbox_cannot_start_now(); !why.empty()) {
      std::fprintf(stderr,
                   "web view: the page's web process %s, and no other can start in WebKit's "
                   "sandbox now (%s); the app ends\n",
                   termination_reason(reason), why.c_str());
      end_process(kCannotGoOn);
    }
    stop_commit_limit(keeper);
    if (keeper->ending) g_source_remove(keeper->ending);
    keeper->ending = 0;
    say_in_title(keeper, false);
    if (keeper->deaths.reload_after(ProcessDeaths::Clock::now())) {
      std::fprintf(stderr, "web view: the page's web process %s; loading the page again\n",
                   termination_reason(reason));
      keeper->waiting = false;  // the dead process took the waiting page too
      webkit_web_view_load_uri(view, keeper->url.c_str());
    } else {
      std::fprintf(stderr,
                   "web view: the page's web process %s too often (%d times within %lld s); "
                   "showing the error page instead of loading it again\n",
                   termination_reason(reason), ProcessDeaths::kLimit,
                   static_cast<long long>(ProcessDeaths::kSpan.count()));
      keeper->waiting = false;
      show_shell_page(keeper, crashed_page(keeper->url));
    }
  });
}

// Events go to the view's top frame on the main loop, in the order emitted (the same queue as the
// answers to calls), and only while it shows a document of the page origin.
void connect_events(Events& events, WebKitWebView* view, std::string origin) {
  struct Pending {
    WebKitWebView* view;
    std::string origin;
    std::string script;
  };
  events.connect([view, origin = std::move(origin)](std::string script) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          guarded("an event for the page", [&] {
            if (origin_of(webkit_web_view_get_uri(pending->view)) == pending->origin)
              webkit_web_view_evaluate_javascript(pending->view, pending->script.c_str(),
                                                  gssize(pending->script.size()), nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
          });
          return G_SOURCE_REMOVE;
        },
        new Pending{view, origin, std::move(script)});
  });
}

}  // namespace

WebKitWebView* new_web_view(Page& page) {
  // The page-side script and style go into documents of the page origin only: no other document
  // ever holds the request key. WebKit's URL patterns have no port, so the allow list admits the
  // page's host on any port, and the script checks the whole origin before it does anything.
  const auto url = Url::parse(page.url);
  const std::string origin = url ? url->origin() : "";
  const std::string page_host = url ? url->scheme + "://" + url->host + "/*" : "";
  const char* const allow_list[] = {page_host.c_str(), nullptr};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!page.api_script.empty()) {
    const std::string guarded =
        "if (location.origin === \"" + origin + "\") {\n" + page.api_script + "\n}\n";
    WebKitUserScript* script =
        webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitUserStyleSheet* style = unselectable_text_style(allow_list);
  webkit_user_content_manager_add_style_sheet(content, style);
  webkit_user_style_sheet_unref(style);
  follow_reduced_motion(content, allow_list);

  // One page from one origin needs no memory cache of pages and resources; it costs the web process
  // several megabytes.
  WebKitWebContext* context = contained_context();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The sandbox keeps from the web process the news of a screen reader turned on after it started,
  // and the page renews its controls for one only while one runs.
  keep_pages_readable(context, content, allow_list);
  const bool served = bool(page.serve);  // `page.serve` is moved into the scheme
  if (served) register_scheme(context, page.url, std::move(page.serve));
  WebKitWebView* view = new_contained_view(context, content);
  // No accelerated compositing: its GL context costs the web process about 45 MB PSS, and the
  // page's few 2D animations paint fine without it (bench/RESULTS.md has the figures).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* keeper = new Keeper;  // lives as long as the process
  keeper->view = view;
  keeper->url = page.url;
  keeper->origin = origin;
  keeper->waiting_page = std::move(page.waiting_page);
  keeper->served = served;
  keep_top_frame_on(
      origin, content,
      [](bool, gpointer data) { static_cast<Keeper*>(data)->rules_settled = true; }, keeper);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), keeper);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), keeper);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), keeper);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), keeper);
  g_signal_connect(view, "create", G_CALLBACK(on_create), keeper);
  watch_answers(view, on_answers_changed, keeper);
  contain(view, page.developer_tools);
  follow_page_appearance(view, allow_list);

  connect_channel(view, std::move(page.deliver));
  if (page.events) connect_events(*page.events, view, origin);
  g_object_unref(content);
  return view;
}

void load(WebKitWebView* view, const Page& page) {
  webkit_web_view_load_uri(view, page.url.c_str());
}

void end_web_process(WebKitWebView* view) {
  // An end the app asks for is no crash to load the page again after.
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_web_process_terminated),
                                       nullptr);
  webkit_web_view_terminate_web_process(view);
}

}  // namespace shell::platform::webkitgtk
