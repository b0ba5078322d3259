#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace shell {

// A value behind a plain mutex, with a failure mark: when a holder's work is abandoned by an
// exception while it holds the lock, the value may be half-written, so the mark is set and every
// later holder is told. Nothing clears the mark.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Runs before `hold_` unlocks, so the mark is written under the lock.
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
    }

    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend Guarded;
    explicit Guard(Guarded& owner)
        : owner_(owner), hold_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded& owner_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_at_entry_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace shell
