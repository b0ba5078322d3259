// Preloaded (LD_PRELOAD) into a program under test to time its start-up when the page cannot be
// instrumented, as in the release build, whose page is compiled in: writes the CLOCK_MONOTONIC time
// at which the UI process first hands WebKit the answer to a page's script message to the file
// named by QELVAR_FIRST_ANSWER_FILE, then only passes calls through. The driver reads the same
// clock (Python's time.monotonic).
//
// With QELVAR_TIMELINE_FILE set, it also appends one line per step of the start-up to that file,
// "SECONDS STEP [DETAIL]": the load asked for, each request on a URI scheme and its answer, and the
// first answers to the page, so that the time between them can be read.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The engine's processes are started from this one and must not load the probe.
__attribute__((constructor)) void keep_out_of_children() {
  unsetenv("LD_PRELOAD");
}

timespec now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return time;
}

void write_time(const timespec& time) {
  const char* path = std::getenv("QELVAR_FIRST_ANSWER_FILE");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%lld.%09ld\n", static_cast<long long>(time.tv_sec), time.tv_nsec);
    std::fclose(file);
  }
}

void mark(const char* step, const char* detail = "") {
  static const char* const path = std::getenv("QELVAR_TIMELINE_FILE");
  if (!path) return;
  const timespec time = now();
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%lld.%09ld %s %s\n", static_cast<long long>(time.tv_sec), time.tv_nsec,
                 step, detail);
    std::fclose(file);
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void webkit_script_message_reply_return_value(void* reply, void* value) {
  static const auto call = next<void (*)(void*, void*)>("webkit_script_message_reply_return_value");
  static int answers = 0;
  if (answers == 0) write_time(now());
  if (answers < 3) mark("answer");
  ++answers;
  call(reply, value);
}

// The app's bridge reads each message's text first thing: when a page's call reaches the UI
// process.
extern "C" void* jsc_value_to_string_as_bytes(void* value) {
  static const auto call = next<void* (*)(void*)>("jsc_value_to_string_as_bytes");
  static int messages = 0;
  if (messages++ < 3) mark("message");
  return call(value);
}

extern "C" void webkit_web_view_load_uri(void* view, const char* uri) {
  static const auto call = next<void (*)(void*, const char*)>("webkit_web_view_load_uri");
  mark("load_uri", uri);
  call(view, uri);
}

// The shell's scheme handler reads the address first thing, so this is when a request arrives.
extern "C" const char* webkit_uri_scheme_request_get_uri(void* request) {
  static const auto call = next<const char* (*)(void*)>("webkit_uri_scheme_request_get_uri");
  const char* uri = call(request);
  mark("scheme_request", uri);
  return uri;
}

extern "C" void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  static const auto call =
      next<void (*)(void*, void*)>("webkit_uri_scheme_request_finish_with_response");
  call(request, response);
  mark("scheme_answered");
}
