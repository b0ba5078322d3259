/*
 * Runs a function on a new named thread with a chosen stack size and blocks until it ends,
 * reporting whether it returned normally.
 */
#include "shell/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace shell {
namespace {

struct ThreadWork {
  const char* name;
  const std::function<void()>& work;
  bool succeeded = false;
};

void* run_work(void* data) {
  auto* thread = static_cast<ThreadWork*>(data);
#if defined(__APPLE__)
  // This form names only the calling thread, so naming happens inside the new one.
  pthread_setname_np(thread->name);
#else
  pthread_setname_np(pthread_self(), thread->name);
#endif
  // An exception leaving a thread's start function would end the process; here it leaves
  // `succeeded` false.
  try {
    thread->work();
    thread->succeeded = true;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool run_on_own_thread(const char* name, std::size_t stack_size,
                       const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  ThreadWork thread{name, work};
  pthread_t handle;
  if (error == 0) error = pthread_create(&handle, &attributes, run_work, &thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::system_category());
  // `thread` and `work` are borrowed by the new thread, so they must outlive it.
  pthread_join(handle, nullptr);
  return thread.succeeded;
}

}  // namespace shell
