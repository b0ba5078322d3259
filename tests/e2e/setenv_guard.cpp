// Preloaded into the app by session_test.py: reports each change the program's own code makes to
// the process's environment, with the number of other threads the program has started by then.
// glibc's setenv is not safe while another thread reads the environment, so the program must make
// every change before it starts any thread. Calls from the libraries (GTK's own, say) are theirs
// and are not reported, and neither are the threads they start as they load, before the program's
// own code runs (WebKit's memory scavenger), which the program cannot help.
//
// Each report is one line on standard error: "setenv guard: NAME beside N threads". Only the
// program whose real path is QELVAR_SETENV_GUARD_PROGRAM reports; it does not pass the preload on
// to the processes it starts.

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::set<std::string>* threads_before_program = nullptr;  // as the program's own code starts

int guarded = -1;  // whether this process is the program to watch; -1 until known

int is_guarded() {
  if (guarded < 0) {
    const char* program = getenv("QELVAR_SETENV_GUARD_PROGRAM");
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    guarded = 0;
    if (program && length > 0) {
      self[length] = '\0';
      guarded = strcmp(self, program) == 0;
    }
  }
  return guarded;
}

std::set<std::string> threads() {
  std::set<std::string> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    for (dirent* entry; (entry = readdir(tasks));)
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(tasks);
  }
  return ids;
}

// The threads that were not there as the program's own code started (this one too, if new).
int threads_started() {
  int count = 0;
  for (const std::string& id : threads())
    if (!threads_before_program || !threads_before_program->contains(id)) ++count;
  return count;
}

struct Lookup {
  const void* address;
  int in_program;
};

// The first object dl_iterate_phdr lists is the program itself.
int find_in_program(dl_phdr_info* info, size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  const char* address = static_cast<const char*>(lookup->address);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    const char* start = reinterpret_cast<const char*>(info->dlpi_addr + segment->p_vaddr);
    if (segment->p_type == PT_LOAD && address >= start && address < start + segment->p_memsz)
      lookup->in_program = 1;
  }
  return 1;  // only the first object
}

void report(const char* name, size_t length, const void* caller) {
  if (!is_guarded()) return;
  Lookup lookup{caller, 0};
  dl_iterate_phdr(find_in_program, &lookup);
  if (!lookup.in_program) return;
  char line[512];
  const int size = snprintf(line, sizeof line, "setenv guard: %.*s beside %d threads\n",
                            int(length > 200 ? 200 : length), name, threads_started());
  if (size <= 0) return;
  const ssize_t written = write(STDERR_FILENO, line, std::min(size_t(size), sizeof line - 1));
  (void)written;  // nowhere to say that it failed
}

template <class Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Runs as the program's own code is about to start, after the libraries have loaded.
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*loader_fini)(), void* stack_end) {
  if (is_guarded()) {
    threads_before_program = new std::set<std::string>(threads());
    next<int(const char*)>("unsetenv")("LD_PRELOAD");
  }
  return next<int(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(),
                  void*)>("__libc_start_main")(main, argc, argv, init, fini, loader_fini,
                                               stack_end);
}

int setenv(const char* name, const char* value, int overwrite) noexcept {
  report(name, strlen(name), __builtin_return_address(0));
  return next<int(const char*, const char*, int)>("setenv")(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
  report(name, strlen(name), __builtin_return_address(0));
  return next<int(const char*)>("unsetenv")(name);
}

int putenv(char* entry) noexcept {
  const char* equals = strchr(entry, '=');
  report(entry, equals ? size_t(equals - entry) : strlen(entry), __builtin_return_address(0));
  return next<int(char*)>("putenv")(entry);
}

int clearenv() noexcept {
  report("(clearenv)", 10, __builtin_return_address(0));
  return next<int()>("clearenv")();
}

// GLib's, which the shell calls.
int g_setenv(const char* name, const char* value, int overwrite) {
  report(name, strlen(name), __builtin_return_address(0));
  return next<int(const char*, const char*, int)>("g_setenv")(name, value, overwrite);
}

void g_unsetenv(const char* name) {
  report(name, strlen(name), __builtin_return_address(0));
  next<void(const char*)>("g_unsetenv")(name);
}

}  // extern "C"
