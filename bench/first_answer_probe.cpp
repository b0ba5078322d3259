// Preloaded (LD_PRELOAD) into a program under test to time its start-up when the page cannot be
// instrumented, as in the release build, whose page is compiled in: writes the CLOCK_MONOTONIC time
// at which the UI process first hands WebKit the answer to a page's script message to the file
// named by QELVAR_FIRST_ANSWER_FILE, then only passes calls through. The driver reads the same
// clock (Python's time.monotonic).

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using ReturnValue = void (*)(void* reply, void* value);

// The engine's processes are started from this one and must not load the probe.
__attribute__((constructor)) void keep_out_of_children() {
  unsetenv("LD_PRELOAD");
}

void write_time(const timespec& now) {
  const char* path = std::getenv("QELVAR_FIRST_ANSWER_FILE");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::fclose(file);
  }
}

}  // namespace

extern "C" void webkit_script_message_reply_return_value(void* reply, void* value) {
  static const auto next =
      reinterpret_cast<ReturnValue>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  static bool first = true;
  if (first) {
    first = false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    write_time(now);
  }
  next(reply, value);
}
