#pragma once

// GLib, GTK and WebKit call the shell back through C frames, which a C++ exception cannot cross:
// one leaving a callback (a std::bad_alloc while a call is read, say) would end the process in
// std::terminate. Every callback runs its body through `guarded`, which writes one line naming
// the callback and returns what the C caller expects when the body did not finish. Whatever the
// body held is released on the way out, so a call it was delivering is still answered (a `Reply`
// destroyed unanswered rejects) or dropped.

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace shell::platform::webkitgtk {

inline void report_escaped_exception(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "shell: %s stopped on an unexpected error: %s\n", where, error.what());
  } catch (...) {
    std::fprintf(stderr, "shell: %s stopped on an unexpected error\n", where);
  }
}

// Runs `body` and returns what it returns. If it throws: one line, then `on_failure` is what is
// returned, or what `on_failure()` returns when it is a function: a callback that must still settle
// what the engine handed it (a decision, a request) does so there.
template <class Fallback, class Body>
auto guarded(const char* where, Fallback&& on_failure, Body&& body) noexcept
    -> std::invoke_result_t<Body> {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    report_escaped_exception(where);
    if constexpr (std::is_invocable_v<Fallback>)
      return std::forward<Fallback>(on_failure)();
    else
      return std::forward<Fallback>(on_failure);
  }
}

// Runs `body`, which returns nothing and needs nothing settled if it throws.
template <class Body>
requires std::is_void_v<std::invoke_result_t<Body>>
void guarded(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    report_escaped_exception(where);
  }
}

}  // namespace shell::platform::webkitgtk
