#pragma once

// What the window does when its page cannot be had: the page of the shell's own that waits for a
// dev server, and the rule and the page for a page whose web process keeps dying. Both pages are
// plain HTML without script; they are shown off the page origin, so the bridge refuses them.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace shell {

// The web process deaths of one window's page. Each is answered by loading the page again, except
// when it is the third within 30 s: then the page evidently cannot run, and the window shows
// `crashed_page` instead of going round a reload loop.
class ProcessDeaths {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kSpan{30};

  // Records a death at `now` (which never goes back); true when the page should be loaded again.
  bool reload_after(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the deaths within kSpan of the last one
};

// Shown while the development address does not answer: what is missing (the dev server at
// `dev_url`), how to start it, and that the window keeps trying.
std::string waiting_page(std::string_view dev_url);

// Shown when the page's web process keeps dying; its "Réessayer" button is a plain link to
// `page_url`.
std::string crashed_page(std::string_view page_url);

}  // namespace shell
