#include "channel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

// The name the page-side script posts to: window.webkit.messageHandlers.bridge.
constexpr char kChannel[] = "bridge";

// WebKit makes every message's value in one JS context that all script messages share, and reads
// a reply's value with whatever context it holds at that moment, not the value's own. It lets
// that context go after 10 s without use and makes a new one when next needed. A reply made in a
// context it has let go (the process stood still for 10 s with a call in flight, or a call took
// that long) is read by another JS machine than the one that made it, and freeing the old one
// afterwards corrupts the UI process's memory: the engine's allocator ends the process soon
// after. So an answer is made in the context the engine last used, and only while it surely still
// holds it; after a longer silence the channel first asks the page for a value, which the engine
// makes in the context it holds then.
constexpr gint64 kContextSurelyKept = 8 * G_USEC_PER_SEC;  // the engine's 10 s, less a margin

// The posted string as UTF-8, NULs included, in one conversion. The page-side script posts only
// well-formed strings; a string with a lone surrogate would be cut short at it, which only a
// caller without the request key can send, and the bridge drops that anyway.
std::string posted_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};  // not the page-side script's: dropped unread
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// One call's answer on its way to the main loop, or its reply let go unanswered (WebKit then
// answers `undefined` itself, and the page-side script rejects the call).
struct Answer {
  WebKitScriptMessageReply* reply;
  std::optional<std::string> envelope;
};

// Everything below runs on the main thread.
struct Channel {
  WebKitWebView* view = nullptr;
  std::function<void(Request)> deliver;
  // While calls are in flight: the engine's context for script values as last seen, and a time
  // no later than the engine's last use of it.
  JSCContext* context = nullptr;
  gint64 used_at = 0;
  int in_flight = 0;                             // replies not yet answered or let go
  std::vector<std::unique_ptr<Answer>> waiting;  // for a context the engine surely still has
  bool asking = false;                           // the page for a value
  gint64 asked_at = 0;
};

// When this turn of the main loop began (GLib reads the clock as it checks its sources): no later
// than anything the engine did in it, even if the process stood still since.
gint64 turn_began() {
  GSource* source = g_main_current_source();
  return source ? g_source_get_time(source) : g_get_monotonic_time();
}

// The engine used `context` at `at` or later; the channel keeps whichever it saw used later.
void saw_context(Channel& channel, JSCContext* context, gint64 at) {
  if (channel.context && at < channel.used_at) return;
  if (context != channel.context) {
    g_object_ref(context);
    if (channel.context) g_object_unref(channel.context);
    channel.context = context;
  }
  channel.used_at = at;
}

void settled(Channel& channel, std::size_t count) {
  channel.in_flight -= int(count);
  if (channel.in_flight == 0 && channel.context) {
    // Not kept while no call needs it: the engine frees its context once idle.
    g_object_unref(channel.context);
    channel.context = nullptr;
  }
}

void let_go_waiting(Channel& channel) {
  for (auto& answer : channel.waiting) webkit_script_message_reply_unref(answer->reply);
  const std::size_t count = channel.waiting.size();
  channel.waiting.clear();
  settled(channel, count);
}

void ask_for_context(Channel& channel);

// Answers every waiting call in the context last seen if the engine surely still has it.
void send_waiting(Channel& channel) {
  if (channel.waiting.empty()) return;
  const gint64 now = g_get_monotonic_time();
  if (!channel.context || now - channel.used_at >= kContextSurelyKept) {
    ask_for_context(channel);
    return;
  }
  for (auto& answer : channel.waiting) {
    GBytes* text = g_bytes_new_static(answer->envelope->data(), answer->envelope->size());
    JSCValue* value = jsc_value_new_string_from_bytes(channel.context, text);
    g_bytes_unref(text);
    webkit_script_message_reply_return_value(answer->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(answer->reply);
  }
  channel.used_at = now;
  const std::size_t count = channel.waiting.size();
  channel.waiting.clear();
  settled(channel, count);
}

// Any value the engine hands over is made in its context of the moment. One with no page to
// evaluate it (its web process is gone, and with it the document that made the calls) lets the
// waiting replies go.
void ask_for_context(Channel& channel) {
  if (channel.asking) return;
  channel.asking = true;
  channel.asked_at = g_get_monotonic_time();
  webkit_web_view_evaluate_javascript(
      channel.view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& channel = *static_cast<Channel*>(data);
        channel.asking = false;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (!value) {
          let_go_waiting(channel);
          return;
        }
        saw_context(channel, jsc_value_get_context(value), channel.asked_at);
        g_object_unref(value);
        send_waiting(channel);
      },
      &channel);
}

void on_main_loop(Channel* channel, Answer* answer) {
  struct Posted {
    Channel* channel;
    std::unique_ptr<Answer> answer;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
        guarded("a page call's answer", [&] {
          Channel& channel = *posted->channel;
          if (posted->answer->envelope) {
            channel.waiting.push_back(std::move(posted->answer));
            send_waiting(channel);
          } else {
            webkit_script_message_reply_unref(posted->answer->reply);
            settled(channel, 1);
          }
        });
        return G_SOURCE_REMOVE;
      },
      new Posted{channel, std::unique_ptr<Answer>(answer)});
}

// WebKit's reply handle for one message, answered on the main loop whichever thread answers.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, Channel* channel)
      : reply_(webkit_script_message_reply_ref(reply)), channel_(channel) {}
  PageReply(const PageReply&) = delete;
  ~PageReply() {
    if (reply_) on_main_loop(channel_, new Answer{reply_, std::nullopt});
  }

  void send(Outcome outcome) {
    const std::string_view head = outcome.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    std::string envelope;
    envelope.reserve(head.size() + outcome.json.size() + 1);
    envelope.append(head).append(outcome.json).push_back('}');
    on_main_loop(channel_, new Answer{std::exchange(reply_, nullptr), std::move(envelope)});
  }

 private:
  WebKitScriptMessageReply* reply_;
  Channel* channel_;
};

// A call that stops on an exception is still answered: its `Reply`, destroyed unanswered on the
// way out, rejects it; one made before its reply was taken is answered `undefined` by WebKit.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  return guarded("a page call", TRUE, [&] {
    auto* channel = static_cast<Channel*>(data);
    const char* uri = webkit_web_view_get_uri(channel->view);
    // The engine made `value` in its context of the moment, in this turn of the main loop.
    // Counted before the call is delivered: a command may answer before `deliver` returns.
    saw_context(*channel, jsc_value_get_context(value), turn_began());
    ++channel->in_flight;
    send_waiting(*channel);
    auto page_reply = std::make_shared<PageReply>(reply, channel);
    channel->deliver(Request{
        .message = posted_text(value),
        .page_uri = uri ? uri : "",
        .reply = Reply([page_reply](Outcome outcome) { page_reply->send(std::move(outcome)); }),
    });
    return gboolean(TRUE);
  });
}

}  // namespace

void connect_channel(WebKitWebView* view, std::function<void(Request)> deliver) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* channel = new Channel;  // lives as long as the process
  channel->view = view;
  channel->deliver = std::move(deliver);
  g_signal_connect(content, "script-message-with-reply-received::bridge",
                   G_CALLBACK(on_page_message), channel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
}

}  // namespace shell::platform::webkitgtk
