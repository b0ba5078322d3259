#include "shell/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace shell {
namespace {

asio::awaitable<void> answer_with(Reply reply, asio::awaitable<Outcome> task) {
  try {
    reply.send(co_await std::move(task));
  } catch (const std::exception& failure) {
    reply.fail(std::string("the command stopped on an unexpected error: ") + failure.what());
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

asio::any_io_executor Runtime::executor() {
  std::call_once(started_, [this] { pool_.emplace(worker_count()); });
  return pool_->get_executor();
}

void Runtime::spawn(Reply reply, asio::awaitable<Outcome> task) {
  asio::co_spawn(executor(), answer_with(std::move(reply), std::move(task)), asio::detached);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace shell
