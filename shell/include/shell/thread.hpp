#pragma once

#include <cstddef>
#include <functional>

namespace shell {

// Runs `work` on a new thread called `name` (at most 15 characters) with a stack of exactly
// `stack_size` bytes, and waits for it. Returns false if `work` failed by throwing. Throws
// std::system_error when the thread cannot be created.
bool run_on_own_thread(const char* name, std::size_t stack_size, const std::function<void()>& work);

}  // namespace shell
