#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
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

  // Starts the task `make_task(args...)` detached. Its outcome answers `reply`; an exception
  // escaping it rejects `reply` with the exception's description instead of leaving the caller
  // waiting. The arguments are moved; pass std::ref for what the task only refers to.
  //
  // The task is made on the worker that runs it, not here: its coroutine frames are then
  // allocated and freed on one thread, where asio recycles them. Made on the calling thread, each
  // frame was freed on a worker, through the allocator's contended lock; that was most of a short
  // task's cost.
  template <class MakeTask, class... Args>
  void spawn(Reply reply, MakeTask make_task, Args... args) {
    asio::post(pool(), [this, reply = std::move(reply), make_task = std::move(make_task),
                        ... args = std::move(args)]() mutable {
      start(std::move(reply), make_task(std::move(args)...));
    });
  }

  // Number of worker threads.
  static unsigned worker_count();

 private:
  asio::thread_pool& pool();  // started on first use
  void start(Reply reply, asio::awaitable<Outcome> task);

  std::once_flag started_;
  std::optional<asio::thread_pool> pool_;
};

// Suspends the calling task for `duration` on the runtime's timer, freeing its thread meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace shell
