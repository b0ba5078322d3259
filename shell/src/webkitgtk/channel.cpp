#include "channel.hpp"

#include <memory>

namespace shell::platform::webkitgtk {
namespace {

// The name the page-side script posts to: window.webkit.messageHandlers.bridge.
constexpr char kChannel[] = "bridge";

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

// WebKit's reply handle for one message, answered on the main loop whichever thread answers.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  ~PageReply() {
    if (reply_) on_main_loop(new Answer{reply_, context_, std::nullopt});
  }

  void send(Outcome outcome) {
    const std::string_view head = outcome.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    std::string envelope;
    envelope.reserve(head.size() + outcome.json.size() + 1);
    envelope.append(head).append(outcome.json).push_back('}');
    on_main_loop(new Answer{std::exchange(reply_, nullptr), context_, std::move(envelope)});
  }

 private:
  struct Answer {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::optional<std::string> envelope;  // none: let go without answering
  };

  static void on_main_loop(Answer* answer) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
          if (answer->envelope) {
            GBytes* text = g_bytes_new_static(answer->envelope->data(), answer->envelope->size());
            JSCValue* value = jsc_value_new_string_from_bytes(answer->context, text);
            g_bytes_unref(text);
            webkit_script_message_reply_return_value(answer->reply, value);
            g_object_unref(value);
          }
          webkit_script_message_reply_unref(answer->reply);
          g_object_unref(answer->context);
          return G_SOURCE_REMOVE;
        },
        answer);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct Channel {
  WebKitWebView* view = nullptr;
  std::function<void(Request)> deliver;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  const char* uri = webkit_web_view_get_uri(channel->view);
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  channel->deliver(Request{
      .message = posted_text(value),
      .page_uri = uri ? uri : "",
      .reply = Reply([page_reply](Outcome outcome) { page_reply->send(std::move(outcome)); }),
  });
  return TRUE;
}

}  // namespace

void connect_channel(WebKitWebView* view, std::function<void(Request)> deliver) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* channel = new Channel{view, std::move(deliver)};  // lives as long as the process
  g_signal_connect(content, "script-message-with-reply-received::bridge",
                   G_CALLBACK(on_page_message), channel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
}

}  // namespace shell::platform::webkitgtk
