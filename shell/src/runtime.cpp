#include "shell/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {
namespace {

// How a task that ended on an exception answers its caller.
void reject(Reply& reply, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reply.fail(std::string("the command stopped on an unexpected error: ") + error.what());
  } catch (...) {
    reply.fail("the command stopped on an unexpected error");
  }
}

}  // namespace

Runtime::~Runtime() {
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

unsigned Runtime::worker_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& Runtime::pool() {
  std::call_once(started_, [this] { pool_.emplace(worker_count()); });
  return *pool_;
}

asio::any_io_executor Runtime::executor() {
  return pool().get_executor();
}

void Runtime::start(Reply reply, asio::awaitable<Outcome> task) {
  // Called on a worker, so the task runs at once, on this thread. The outcome goes to the reply
  // from the task's completion: no coroutine frame of its own. On the pool's own executor type:
  // through `any_io_executor`, each spawn paid for type-erased copies (about 6 % of a short
  // task's instructions).
  asio::co_spawn(pool().get_executor(), std::move(task),
                 [reply = std::move(reply)](std::exception_ptr failure, Outcome outcome) mutable {
                   if (failure) return reject(reply, failure);
                   reply.send(std::move(outcome));
                 });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
