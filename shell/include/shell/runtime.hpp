#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "shell/call.hpp"

namespace shell {

// The multi-threaded task runtime: one worker per processor, started on first use. Tasks are
// coroutines; a task suspended on a timer holds no thread.
class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor();

  // Starts `task` detached. Its outcome answers `reply`; an exception escaping it rejects `reply`
  // with the exception's description instead of leaving the caller waiting.
  void spawn(Reply reply, asio::awaitable<Outcome> task);

  // Number of worker threads.
  static unsigned worker_count();

 private:
  asio::thread_pool& pool();  // started on first use

  std::once_flag started_;
  std::optional<asio::thread_pool> pool_;
};

// Suspends the calling task for `duration` on the runtime's timer, freeing its thread meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace shell
