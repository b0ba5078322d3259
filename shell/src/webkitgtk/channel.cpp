#include "channel.hpp"

#include <memory>

namespace shell::platform::webkitgtk {
namespace {

// The name the page-side script posts to: window.webkit.messageHandlers.bridge.
constexpr char kChannel[] = "bridge";

std::string utf8_of(JSCValue* string) {
  GBytes* bytes = jsc_value_to_string_as_bytes(string);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// How many UTF-16 code units the UTF-8 `text` stands for.
size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) units += byte >= 0xf0 ? 2 : 1;
  }
  return units;
}

// The text of a string property of a posted message, NULs included; empty when absent.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  std::optional<std::string> text;
  JSCValue* property = jsc_value_object_get_property(object, name);
  if (property && jsc_value_is_string(property)) {
    text = utf8_of(property);
    // JSC writes a string out as UTF-8 only up to its first lone surrogate, and the page can
    // undo the page-side script's care (it runs on the page's own String.prototype). Cut short,
    // a name could become another command's; read whole, a lone surrogate is U+FFFD.
    JSCValue* length = jsc_value_object_get_property(property, "length");
    if (utf16_length(*text) != static_cast<size_t>(jsc_value_to_double(length))) {
      JSCValue* whole = jsc_value_object_invoke_method(property, "toWellFormed", G_TYPE_NONE);
      text = jsc_value_is_string(whole) ? std::optional(utf8_of(whole)) : std::nullopt;
      g_object_unref(whole);
    }
    g_object_unref(length);
  }
  if (property) g_object_unref(property);
  return text;
}

Message read_message(JSCValue* value) {
  Message message;
  if (!jsc_value_is_object(value)) return message;  // no key: the bridge drops it
  message.key = string_property(value, "key").value_or("");
  message.name = string_property(value, "name").value_or("");
  message.args_json = string_property(value, "args");
  if (!message.args_json) message.bytes_base64 = string_property(value, "bytes");
  return message;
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
    std::string envelope = std::string(R"({"ok":)") + (outcome.ok ? "true" : "false") +
                           R"(,"value":)" + outcome.json + "}";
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
            JSCValue* value = jsc_value_new_string(answer->context, answer->envelope->c_str());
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
      .message = read_message(value),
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
