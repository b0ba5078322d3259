#include "containment.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace shell::platform::webkitgtk {
namespace {

// Room the sandbox's files need in the runtime folder: each process it starts leaves a small file
// there (a page of a tmpfs), and a run starts a few. Far less than this is free in any folder that
// is not full.
constexpr unsigned long long kRoomForSandboxFiles = 1024 * 1024;
constexpr unsigned long long kFilesForSandbox = 64;

struct SandboxCheck {
  pid_t bwrap = 0;  // until waited for
  int errors = -1;  // its standard error, until read
  std::string why;  // why the sandbox cannot start here; empty if it can
};

SandboxCheck& sandbox_check() {
  static SandboxCheck check;
  return check;
}

// Why bwrap could not run, once it has ended.
std::string bwrap_failure(SandboxCheck& check) {
  std::string errors;
  char chunk[512];
  for (ssize_t got; (got = read(check.errors, chunk, sizeof chunk)) != 0;) {
    if (got > 0)
      errors.append(chunk, size_t(got));
    else if (errno != EINTR)
      break;
  }
  close(check.errors);
  int status = 0;
  while (waitpid(check.bwrap, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  while (!errors.empty() && g_ascii_isspace(errors.back())) errors.pop_back();
  if (!errors.empty()) return errors;
  return WIFSIGNALED(status) ? "bwrap ended on signal " + std::to_string(WTERMSIG(status))
                             : "bwrap failed";
}

// Why the runtime folder cannot hold the sandbox's files, or empty if it can.
std::string no_room_for_sandbox() {
  const char* folder = g_getenv("XDG_RUNTIME_DIR");
  if (!folder || !*folder) return "there is no runtime folder for its files";
  struct statvfs room;
  if (statvfs(folder, &room) != 0)
    return std::string("the runtime folder ") + folder + " cannot be used: " + std::strerror(errno);
  if (room.f_flag & ST_RDONLY) return std::string("the runtime folder ") + folder + " is read-only";
  const unsigned long long free_bytes =
      room.f_bavail * static_cast<unsigned long long>(room.f_frsize);
  if (free_bytes < kRoomForSandboxFiles || (room.f_files && room.f_favail < kFilesForSandbox))
    return "no room for its files in the runtime folder " + std::string(folder) + " (" +
           std::to_string(free_bytes / 1024) + " KB free)";
  return "";
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  std::fprintf(stderr, "web view: refused the page's request for %s\n",
               G_OBJECT_TYPE_NAME(request));
  return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, gpointer, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// Why the sandbox cannot start, once the check has been started: bwrap's answer, else the room for
// its files.
std::string finish_sandbox_check(SandboxCheck& check) {
  const std::string why = check.bwrap ? bwrap_failure(check) : check.why;
  check.bwrap = 0;
  return why.empty() ? no_room_for_sandbox() : why;
}

}  // namespace

void start_sandbox_check() {
  SandboxCheck& check = sandbox_check();
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) {
    check.why = "bwrap is not installed";
    return;
  }
  const char* argv[] = {
      bwrap,   "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
      "--dev", "/dev",          "/bin/true",         nullptr};
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    check.why = std::strerror(errno);
    g_free(bwrap);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  const int error =
      posix_spawn(&check.bwrap, bwrap, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(errors[1]);
  if (error != 0) {
    check.why = std::strerror(error);
    check.bwrap = 0;
    close(errors[0]);
  } else {
    check.errors = errors[0];
  }
  g_free(bwrap);
}

void decide_sandbox() {
  SandboxCheck& check = sandbox_check();
  check.why = finish_sandbox_check(check);
#if SHELL_WEBKIT_6
  // WebKitGTK 6.0 has no switch but this one, read as its web context is made; without it the
  // engine would start its bus proxy in the sandbox anyway and end the process when it fails.
  if (!check.why.empty()) g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
#endif
}

std::string why_sandbox_cannot_start_now() {
  SandboxCheck& check = sandbox_check();
  if (!check.why.empty()) return "";  // the page runs without it
  start_sandbox_check();
  const std::string why = finish_sandbox_check(check);
  check.why.clear();  // it keeps saying that this run uses the sandbox
  return why;
}

WebKitWebContext* contained_context() {
  static WebKitWebContext* context = [] {
    const std::string& why = sandbox_check().why;
    if (!why.empty())
      std::fprintf(stderr,
                   "web view: WebKit's sandbox cannot start here (%s); the page's web process runs "
                   "without it\n",
                   why.c_str());
#if SHELL_WEBKIT_6
    // Website data lives in the view's network session here: see `new_contained_view`.
    return webkit_web_context_get_default();
#else
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(context, why.empty());
    return context;
#endif
  }();
  return context;
}

WebKitWebView* new_contained_view(WebKitWebContext* context, WebKitUserContentManager* content) {
#if SHELL_WEBKIT_6
  (void)context;  // the default one, which every view of the process shares
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "network-session", session, nullptr));
  g_object_unref(session);
  return view;
#else
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                      "web-context", context, nullptr));
#endif
}

void contain(WebKitWebView* view, bool developer_tools) {
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  if (developer_tools)
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  else
    g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
}

WebKitUserStyleSheet* unselectable_text_style(const char* const* allow_list) {
  return webkit_user_style_sheet_new("html { -webkit-user-select: none; user-select: none; }",
                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_STYLE_LEVEL_USER, allow_list, nullptr);
}

}  // namespace shell::platform::webkitgtk
