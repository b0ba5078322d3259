/*
 * Takes the messages a page sends and turns the accepted ones into calls for the command handler.
 * Bridge::deliver is the way in: it checks size, key, page origin and arguments in that order,
 * then dispatches the call or, for a "plugin:" name, refuses it in serve_facility. A message
 * without the right key gets no answer and is only counted, while later failures are answered
 * through the reply. The counts and the timer flag are shared between deliveries and a timer on
 * the runtime's executor, so they are touched under one mutex.
 */
#include "shell/bridge.hpp"

#include <unistd.h>
#include <array>
#include <cstdio>

#include <asio/steady_timer.hpp>

namespace shell {
namespace {

bool same_key(std::string_view sent, std::string_view expected) {
  // The loop reads both texts by one index, so the lengths must match first.
  if (sent.size() != expected.size()) return false;
  unsigned char difference = 0;  // no early exit: the time taken says nothing about the key
  for (size_t i = 0; i < sent.size(); ++i) difference |= sent[i] ^ expected[i];
  return difference == 0;
}

// Gathers six bits per character and emits a byte whenever eight are there. "QUI" gives 18 bits:
// the bytes "AB", with the last two bits discarded. Padding is optional, and any character outside
// the alphabet, whitespace included, fails the whole text.
std::optional<Bytes> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over after groups of four holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = value_of(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | unsigned(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits; older bits still in the buffer lie above them and do no
      // harm.
      bytes.push_back(std::uint8_t(buffer >> bits));
    }
  }
  return bytes;
}

// The call's arguments, or why they cannot be read.
std::optional<Args> read_args(const Message& message, std::string& problem) {
  // A byte body wins over JSON arguments if a message carries both.
  if (message.bytes_base64) {
    auto bytes = decode_base64(*message.bytes_base64);
    if (!bytes) problem = "the byte body is not valid base64";
    return bytes ? std::optional<Args>(std::move(*bytes)) : std::nullopt;
  }
  // Most calls carry no arguments, which the page-side script writes as "{}": no parse for that.
  if (!message.args_json || *message.args_json == "{}") return Json::object();
  // Measured on the raw text, so that arguments over the limit are refused before any value is
  // built from them.
  if (json_nesting(*message.args_json, kMaxArgsNesting) > kMaxArgsNesting) {
    problem = "the arguments nest deeper than " + std::to_string(kMaxArgsNesting) + " levels";
    return std::nullopt;
  }
  try {
    return Json::parse(*message.args_json);
  } catch (const Json::exception& error) {
    problem = error.what();
    return std::nullopt;
  }
}

std::string message_too_large(size_t size) {
  return "call refused: its message is " + std::to_string(size) +
         " bytes long, and the bridge takes at most " + std::to_string(kMaxMessageBytes);
}

std::string dropped_line(long long count, bool first) {
  if (first) return "bridge: dropped a page call that lacked the request key\n";
  return "bridge: dropped " + std::to_string(count) + " more page call" + (count == 1 ? "" : "s") +
         " that lacked the request key\n";
}

// Tells the drops not yet told once their second is up, and again for those counted meanwhile.
template <class Drops>
void arm_drop_report(std::shared_ptr<Drops> drops, const asio::any_io_executor& executor) {
  // The caller holds the drops' mutex, as Bridge::drop and the timer's callback both do.
  const auto due = drops->report.report_due();
  if (!due) {
    drops->timer_set = false;
    return;
  }
  drops->timer_set = true;
  auto timer = std::make_shared<asio::steady_timer>(executor, *due);
  // The callback owns the timer and the drops, which keeps both alive until it has run.
  timer->async_wait([timer, drops](std::error_code cancelled) {
    if (cancelled) return;
    std::lock_guard hold(drops->mutex);
    if (auto line = drops->report.report(DropReport::Clock::now()))
      std::fputs(line->c_str(), stderr);
    // Drop may have written a line and counted more calls since this timer was set. Nothing is
    // told then, and the timer is set again for the new due time; with nothing left to tell, this
    // clears timer_set.
    arm_drop_report(drops, timer->get_executor());
  });
}

}  // namespace

// Counts open brackets outside strings, without checking that they match: [{"a":"]"}] gives 2.
// Counting stops once the limit is passed, so the result is at most limit + 1.
int json_nesting(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t at = 0; at < text.size() && deepest <= limit; ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\')
        ++at;  // the escaped character, a quote included, is inside the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Returns a line at most once per interval. The first drop is told at once; if two more follow
// within the interval they stay untold, and a fourth after it returns "3 more page calls", itself
// included.
std::optional<std::string> DropReport::count(Clock::time_point now) {
  if (last_line_ && now - *last_line_ < kInterval) {
    ++untold_;
    return std::nullopt;
  }
  const bool first = untold_ == 0;
  const long long told = untold_ + 1;
  last_line_ = now;
  untold_ = 0;
  return dropped_line(told, first);
}

std::optional<std::string> DropReport::report(Clock::time_point now) {
  if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
  auto line = report_now();
  // Only a line really written starts a new interval.
  if (line) last_line_ = now;
  return line;
}

// Ignores the interval, so that a last count can be told without waiting; the count is zeroed as
// it is read.
std::optional<std::string> DropReport::report_now() {
  if (untold_ == 0) return std::nullopt;
  return dropped_line(std::exchange(untold_, 0), false);
}

std::optional<DropReport::Clock::time_point> DropReport::report_due() const {
  if (untold_ == 0 || !last_line_) return std::nullopt;
  return *last_line_ + kInterval;
}

std::string new_request_key() {
  std::array<unsigned char, 16> random{};
  if (getentropy(random.data(), random.size()) != 0)
    throw std::runtime_error("the operating system gave no random bytes for the request key");
  std::string key;
  for (unsigned char byte : random) {
    // Two digits and the terminating null; 16 bytes make a key of 32 characters.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    key += hex;
  }
  return key;
}

Bridge::Bridge(std::string key, Url page_origin, std::string window_label,
               const AccessTable& access, CommandHandler handler, Services services)
    : key_(std::move(key)),
      page_origin_(page_origin.origin()),
      window_label_(std::move(window_label)),
      access_(access),
      handler_(std::move(handler)),
      services_(services) {}

// The web view reports its page's URI in the normal form, so the common case is a plain prefix;
// anything else is parsed, which also settles default ports and letter case.
bool Bridge::on_page_origin(std::string_view uri) const {
  // The character after the prefix must end the origin: one ending in "app" must not match a host
  // that goes on as "app.other". A URI that is exactly the origin goes to the parser below.
  if (uri.starts_with(page_origin_) && uri.size() > page_origin_.size() &&
      std::string_view("/?#").find(uri[page_origin_.size()]) != std::string_view::npos)
    return true;
  auto page = Url::parse(uri);
  return page && page->origin() == page_origin_;
}

// Compares raw text, so that an oversized message need not be parsed. The key must be the first
// member, written without spaces.
bool Bridge::has_key_in_front(std::string_view message) const {
  constexpr std::string_view kHead = R"({"key":")";
  if (!message.starts_with(kHead)) return false;
  message.remove_prefix(kHead.size());
  // The length test comes first, as it makes both the key's slice and the closing quote after it
  // exist.
  return message.size() > key_.size() && same_key(message.substr(0, key_.size()), key_) &&
         message[key_.size()] == '"';
}

void Bridge::drop(Reply& reply) {
  reply.drop();
  std::lock_guard hold(drops_->mutex);
  // No line means the call was left untold, so a timer must be pending to tell it later.
  if (auto line = drops_->report.count(DropReport::Clock::now()))
    std::fputs(line->c_str(), stderr);
  else if (!drops_->timer_set)
    arm_drop_report(drops_, services_.runtime.executor());
}

void Bridge::report_drops() {
  std::lock_guard hold(drops_->mutex);
  if (auto line = drops_->report.report_now()) std::fputs(line->c_str(), stderr);
}

void Bridge::deliver(Request request) {
  // Only the key is looked at before the size: a call without it gets no answer, however large.
  if (request.message.size() > kMaxMessageBytes) {
    if (!has_key_in_front(request.message)) return drop(request.reply);
    request.reply.fail(message_too_large(request.message.size()));
    return;
  }
  std::optional<Message> read = read_message(std::move(request.message));
  // An unreadable message is treated like a wrong key, and the sender is told nothing.
  if (!read || !same_key(read->key, key_)) return drop(request.reply);

  Message& message = *read;
  if (!on_page_origin(request.page_uri)) {
    request.reply.fail(command_not_allowed(message.name));
    return;
  }

  std::string problem;
  auto args = read_args(message, problem);
  if (!args) {
    request.reply.fail("invalid args for command `" + message.name + "`: " + problem);
    return;
  }

  // The name moves into the call here, so the code below reads call.name and no longer
  // message.name.
  Call call{std::move(message.name), std::move(*args), std::move(request.reply)};
  if (call.name.starts_with("plugin:"))
    serve_facility(std::move(call));
  else
    dispatch(std::move(call), handler_, services_);
}

// "plugin:window|set_title": the shell's own facilities, open only as far as the access table
// grants. None of their commands is built into this shell, so even a granted one is not found.
void Bridge::serve_facility(Call call) {
  // Skips the 7 characters of "plugin:". The views point into call.name, which must stay unchanged
  // while they are in use.
  const std::string_view target = std::string_view(call.name).substr(7);
  const size_t bar = target.find('|');
  const std::string_view facility = target.substr(0, bar);
  // Without a bar the whole target is the facility and the command is empty.
  const std::string_view command = bar == target.npos ? "" : target.substr(bar + 1);

  // A facility the access table does not know is reported as not found, one it knows but does not
  // grant as not allowed.
  if (access_.find(facility) && !access_.allows(window_label_, facility, command))
    call.reply.fail(command_not_allowed(call.name));
  else
    call.reply.fail(command_not_found(call.name));
}

}  // namespace shell
