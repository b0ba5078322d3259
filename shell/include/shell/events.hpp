#pragma once

// Events from the native side to the page: a name and a JSON payload, for what changes outside
// the page's own calls (a task landing, anything a later feature changes). The page listens with
// window.bridge.listen(name, handler), which returns the function that stops listening.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace shell {

class Events {
 public:
  // Runs a script in the page's top frame, from any thread; the platform's, set once its view
  // exists. It runs the scripts on the main thread, in the order given, and only while the view
  // shows a document of the page origin.
  using Deliver = std::function<void(std::string script)>;

  // Emits `name` (1 to 64 of A-Z a-z 0-9 _ . : -) with `payload`, one JSON value as text. Safe
  // from any thread; events reach the page in the order emitted, so emit a record's changes while
  // holding its lock to keep them in the order they were made. Dropped when no page listens: the
  // window has no view yet, or shows no document of the page origin. A bad name or payload is a
  // programming error: std::invalid_argument.
  void emit(std::string_view name, std::string_view payload) const;

  void connect(Deliver deliver);

  // Events with nowhere to go, for services that have no window (benchmarks, unit tests).
  static Events& none();

 private:
  mutable std::mutex mutex_;
  Deliver deliver_;
};

// The script that hands one event to the page-side API script, which passes it to the listeners
// of `name` (or keeps it until the first one listens).
std::string event_script(std::string_view name, std::string_view payload);

}  // namespace shell
