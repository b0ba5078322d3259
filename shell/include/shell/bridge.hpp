#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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

// The most the bridge takes of one call. The page-side script of a page of ours posts well under a
// kilobyte; a message far above these would only hold the UI process's memory and its main thread
// (a 100 MiB argument took 1.35 s to read, and eight arguments nested five million deep half a
// gigabyte), so it is refused before anything in it is parsed.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
inline constexpr int kMaxArgsNesting = 128;

// How deeply the arrays and objects of a JSON text nest, counted without parsing it: brackets
// inside strings do not count. Only as far as `limit` + 1, which is enough to refuse it.
int json_nesting(std::string_view text, int limit);

// Counts the page calls dropped for lacking the request key and says so on standard error at most
// once a second: any frame of the page, a `data:` or `blob:` one included, can post to the channel
// as fast as it likes, and would otherwise fill standard error with a line per post. The first
// drop after a quiet second is told at once; those that follow within it are told as one count when
// the second is up (`report_due`).
class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Counts one drop at `now`, and returns the line to write now if one is due.
  std::optional<std::string> count(Clock::time_point now);
  // The line for the drops counted and not yet told, if any and it is time; none otherwise.
  std::optional<std::string> report(Clock::time_point now);
  // The line for the drops not yet told, at once; none if there are none.
  std::optional<std::string> report_now();
  // When `report` will have a line, if there are drops not yet told.
  std::optional<Clock::time_point> report_due() const;

 private:
  std::optional<Clock::time_point> last_line_;
  long long untold_ = 0;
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

  // Tells at once the dropped calls not yet told, as the app ends.
  void report_drops();

 private:
  bool on_page_origin(std::string_view uri) const;
  bool has_key_in_front(std::string_view message) const;
  void drop(Reply& reply);
  void serve_facility(Call call);

  // The drops are told from a timer on a worker as well as from here.
  struct Drops {
    std::mutex mutex;
    DropReport report;
    bool timer_set = false;
  };

  std::string key_;
  std::string page_origin_;
  std::string window_label_;
  const AccessTable& access_;
  CommandHandler handler_;
  Services services_;
  std::shared_ptr<Drops> drops_ = std::make_shared<Drops>();
};

}  // namespace shell
