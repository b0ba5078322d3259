#include "responsiveness.hpp"

#include <memory>

#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

constexpr guint kAskEverySeconds = 5;
constexpr unsigned kSilentAfterUnanswered = 2;

struct Watch {
  WebKitWebView* view;
  void (*changed)(bool answering, gpointer data);
  gpointer data;
  bool live = false;      // a document of the current web process has committed
  unsigned asked = 0;     // the number of the last question
  unsigned answered = 0;  // the number of the last question answered
  bool silent = false;
};

struct Question {
  Watch* watch;
  unsigned number;
};

void set_silent(Watch* watch, bool silent) {
  if (watch->silent == silent) return;
  watch->silent = silent;
  watch->changed(!silent, watch->data);
}

// Questions asked of a process that has ended, or while the inspector was open, are not waited for.
void forget_questions(Watch* watch) {
  watch->answered = watch->asked;
}

bool inspecting(WebKitWebView* view) {
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) != nullptr;
}

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  guarded("the page's answer to a question", [&] {
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    Watch* watch = question->watch;
    // No value: the process ended before it answered.
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (!value) return;
    g_object_unref(value);
    if (question->number <= watch->answered) return;
    watch->answered = question->number;
    set_silent(watch, false);
  });
}

gboolean ask(gpointer data) {
  return guarded("the question to the page", gboolean(G_SOURCE_CONTINUE), [&]() -> gboolean {
    auto* watch = static_cast<Watch*>(data);
    if (!watch->live) return G_SOURCE_CONTINUE;
    if (inspecting(watch->view)) {
      forget_questions(watch);
      return G_SOURCE_CONTINUE;
    }
    if (watch->asked - watch->answered >= kSilentAfterUnanswered) set_silent(watch, true);
    webkit_web_view_evaluate_javascript(watch->view, "0", -1, nullptr, nullptr, nullptr, on_answer,
                                        new Question{watch, ++watch->asked});
    return G_SOURCE_CONTINUE;
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Watch*>(data)->live = true;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->live = false;
  watch->silent = false;
  forget_questions(watch);
}

// The engine's own finding, after input the process did not take in time, counts at once.
void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  guarded("the engine's news of the page's answers", [&] {
    auto* watch = static_cast<Watch*>(data);
    if (!watch->live || inspecting(view)) return;
    set_silent(watch, !webkit_web_view_get_is_web_process_responsive(view));
  });
}

}  // namespace

void watch_answers(WebKitWebView* view, void (*changed)(bool answering, gpointer data),
                   gpointer data) {
  auto* watch = new Watch{view, changed, data};  // lives as long as the process
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), watch);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), watch);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                   watch);
  g_timeout_add_seconds(kAskEverySeconds, ask, watch);
}

}  // namespace shell::platform::webkitgtk
