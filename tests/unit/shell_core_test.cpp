// The shell core's promises to command handlers: one answer per call, a failure mark that only a
// failing holder sets, and a runtime whose waits hold no thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/guarded.hpp"
#include "shell/handler.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// The reply's callback captures this recorder by address, so a recorder must stay in place and
// outlive its reply; each test declares it first, which makes it the last destroyed.
struct Recorder {
  std::vector<Outcome> answers;
  Reply reply() {
    return Reply([this](Outcome outcome) { answers.push_back(std::move(outcome)); });
  }
};

TEST(Reply, TakesOnlyTheFirstAnswer) {
  Recorder recorder;
  {
    // The inner scope runs the destructor before the checks, proving that destroying an already
    // answered reply adds nothing.
    Reply reply = recorder.reply();
    reply.succeed("1");
    reply.fail("late");
    reply.succeed("2");
  }
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_TRUE(recorder.answers[0].ok);
  EXPECT_EQ(recorder.answers[0].json, "1");
}

TEST(Reply, DestroyedUnansweredRejectsTheCall) {
  Recorder recorder;
  { Reply reply = recorder.reply(); }
  // Fatal on purpose, since indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_FALSE(recorder.answers[0].ok);
  EXPECT_EQ(recorder.answers[0].json, Json(Reply::kUnanswered).dump());
}

// Assignment settles the call being replaced at once, while the call moved in stays pending until
// the reply leaves scope, after both checks.
TEST(Reply, OverwrittenUnansweredRejectsTheOldCall) {
  Recorder first, second;
  Reply reply = first.reply();
  reply = second.reply();
  EXPECT_EQ(first.answers.size(), 1u);
  EXPECT_TRUE(second.answers.empty());
}

TEST(Reply, DroppedGivesNoAnswer) {
  Recorder recorder;
  {
    Reply reply = recorder.reply();
    // Dropping must silence both the later answer and the destructor's rejection.
    reply.drop();
    reply.succeed("1");
  }
  EXPECT_TRUE(recorder.answers.empty());
}

TEST(Reply, RacingThreadsDeliverExactlyOneAnswer) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> delivered{0};
    // Either thread may win, so the callback counts deliveries and ignores the outcome.
    Reply reply([&](Outcome) { ++delivered; });
    std::thread a([&] { reply.succeed("a"); });
    std::thread b([&] { reply.fail("b"); });
    a.join();
    b.join();
    ASSERT_EQ(delivered.load(), 1);
  }
}

TEST(Outcome, RejectionTextsAreWellFormedUtf8WhateverTheyQuote) {
  // Byte FF never occurs in valid UTF-8, so it becomes the replacement character U+FFFD, bytes EF
  // BF BD. The outer quotes appear because the text is already encoded as a JSON string.
  EXPECT_EQ(Outcome::failure(command_not_found("get\xff")).json,
            "\"Command get\xEF\xBF\xBD not found\"");
}

TEST(ManagedState, KeepsTheFirstValueOfEachType) {
  ManagedState state;
  EXPECT_TRUE(state.manage<int>(1));
  EXPECT_FALSE(state.manage<int>(2));
  EXPECT_EQ(*state.get<int>(), 1);
  EXPECT_EQ(state.get<double>(), nullptr);
}

TEST(Guarded, AFailureWhileHoldingSetsTheMarkForEveryLaterHolder) {
  Guarded<int> value(0);
  // The temporary holder is released at the end of the statement, so the next lock does not wait
  // on it.
  EXPECT_FALSE(value.lock().poisoned());
  try {
    auto held = value.lock();
    *held = 1;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.lock().poisoned());
  // Asked twice because reading the mark, or releasing cleanly afterwards, must not clear it.
  EXPECT_TRUE(value.lock().poisoned());
  EXPECT_EQ(*value.lock(), 1);  // left as the failed holder left it
}

// A lock taken and released cleanly while some older exception unwinds is not marked.
TEST(Guarded, AFailureThatBeganBeforeTheHoldLeavesNoMark) {
  Guarded<int> value(0);
  struct TakesTheLockDuringUnwinding {
    Guarded<int>& value;
    // The lock is both taken and released while the exception is in flight. A check at release for
    // any active exception would therefore set the mark wrongly.
    ~TakesTheLockDuringUnwinding() { *value.lock() = 2; }
  };
  try {
    TakesTheLockDuringUnwinding taker{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock().poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

// Turns a task's reply into a future. The callback shares ownership of the promise, so it survives
// this function's return. A second answer would make set_value throw, so this relies on replies
// delivering once. Arguments are taken by value; pass references through std::ref.
template <class MakeTask, class... Args>
std::future<Outcome> spawn(Runtime& runtime, MakeTask make_task, Args... args) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto future = answer->get_future();
  runtime.spawn(Reply([answer](Outcome o) { answer->set_value(std::move(o)); }), make_task,
                std::move(args)...);
  return future;
}

// The coroutine keeps only a reference, so the guarded value must outlive the runtime that runs
// it.
asio::awaitable<Outcome> fail_holding(Guarded<int>& value) {
  co_await sleep_for(1ms);
  auto held = value.lock();
  throw std::runtime_error("broken invariant");
  co_return Outcome::success("unreachable");
}

TEST(Runtime, ATaskThatThrowsIsRejectedAndMarksTheLockItHeld) {
  Guarded<int> value(0);
  Runtime runtime;
  auto answer = spawn(runtime, fail_holding, std::ref(value));
  // A bounded wait turns a lost answer into a failure instead of a hang in get().
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const Outcome outcome = answer.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json,
            Json("the command stopped on an unexpected error: broken invariant").dump());
  // Unwinding destroys the holder before the exception leaves the coroutine body, so the mark is
  // already set once the rejection arrives.
  EXPECT_TRUE(value.lock().poisoned());
}

asio::awaitable<Outcome> sleep_then_answer() {
  co_await sleep_for(300ms);
  co_return Outcome::success("done");
}

// Far more sleeping tasks than workers still finish in about one wait: a wait holds no thread.
TEST(Runtime, WaitsHoldNoThread) {
  Runtime runtime;
  std::vector<std::future<Outcome>> answers;
  const auto start = std::chrono::steady_clock::now();
  // If each wait held a worker, twenty tasks per worker would take 20 x 300 ms = 6 s, well beyond
  // the 3 s limit checked below.
  for (unsigned i = 0; i < 20 * Runtime::worker_count(); ++i)
    answers.push_back(spawn(runtime, sleep_then_answer));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get().ok);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
}

// Tasks still waiting, or not yet started, when the runtime goes away are rejected, not left
// pending for ever.
TEST(Runtime, TasksDiscardedAtShutdownStillAnswer) {
  // Both delays are shorter than the task's 300 ms sleep: 20 ms normally leaves it waiting, and 0
  // ms may end the runtime before it starts.
  for (auto running_for : {20ms, 0ms}) {
    std::future<Outcome> answer;
    {
      Runtime runtime;
      answer = spawn(runtime, sleep_then_answer);
      std::this_thread::sleep_for(running_for);
    }
    ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(answer.get().ok);
  }
}

}  // namespace
}  // namespace shell
