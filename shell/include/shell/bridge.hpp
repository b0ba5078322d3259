#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/handler.hpp"

namespace shell {

// A page call as the bridge reads it: the request key, the command name, and either the arguments
// as JSON text or a raw byte body in base64.
struct Message {
  std::string key;
  std::string name;
  std::optional<std::string> args_json;
  std::optional<std::string> bytes_base64;
};

// The one string the page-side script posts per call, in this exact layout:
//   {"key":"<request key>","name":<JSON string>,"args":<JSON text>}
//   {"key":"<request key>","name":<JSON string>,"bytes":"<base64>"}
// The key and the name are read without reading the arguments, so a call that carries the key is
// always answered, unreadable arguments included. Escapes of lone surrogates (which JSON.stringify
// writes and no UTF-8 reader takes) are read as U+FFFD. None when the text is not in this layout.
std::optional<Message> read_message(std::string text);

// A posted message together with what only the UI process knows: the page it came from, and the
// channel back to the caller.
struct Request {
  std::string message;
  std::string page_uri;
  Reply reply;
};

// 128 random bits from the operating system, as 32 hex digits. Never print it.
std::string new_request_key();

// The bridge's checks, in order: the per-run request key (without it a call is dropped unanswered,
// since only a foreign frame lacks it), the page's origin, the shell's own facilities under the
// access table, and last the application's command handler.
class Bridge {
 public:
  Bridge(std::string key, Url page_origin, std::string window_label, const AccessTable& access,
         CommandHandler handler, Services services);

  void deliver(Request request);

 private:
  bool on_page_origin(std::string_view uri) const;
  void serve_facility(Call call);

  std::string key_;
  std::string page_origin_;
  std::string window_label_;
  const AccessTable& access_;
  CommandHandler handler_;
  Services services_;
};

}  // namespace shell
