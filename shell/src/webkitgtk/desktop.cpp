#include "desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <glib-unix.h>
#ifdef GDK_WINDOWING_WAYLAND
#if GTK_MAJOR_VERSION >= 4
#include <gdk/wayland/gdkwayland.h>
#else
#include <gdk/gdkwayland.h>
#endif
#endif

#include "../platform.hpp"
#include "containment.hpp"
#include "guard.hpp"

namespace shell::platform::webkitgtk {
namespace {

// How long a later launch waits for the first instance to take its token. It answers from its main
// loop at once, so only a hung window takes longer.
constexpr int kAnswerWithinMs = 5000;

// The method the first instance offers its later launches, on its object at "/" + the app id with
// dots as slashes.
constexpr char kInterfaceName[] = "com.qelvar.Instance";
constexpr char kInterface[] = R"(
<node>
  <interface name='com.qelvar.Instance'>
    <method name='Present'>
      <arg type='s' name='activation_token' direction='in'/>
    </method>
  </interface>
</node>)";

std::string object_path(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// The token a launcher hands the program it starts: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11 (GNOME sets both; GLib before 2.76 only the second). Read from the
// environment the process started with: GTK 4 takes them out of the environment as its library
// loads, before `main`, and keeps them for a display that a later launch never opens.
std::string launch_token() {
  gchar* environment = nullptr;
  gsize size = 0;
  if (!g_file_get_contents("/proc/self/environ", &environment, &size, nullptr)) return "";
  // NAME=value entries, each ended by a NUL.
  const auto value_of = [&](std::string_view name) -> std::string {
    for (gsize at = 0; at < size; at += std::strlen(environment + at) + 1) {
      const std::string_view entry(environment + at);
      if (entry.starts_with(name)) return std::string(entry.substr(name.size()));
    }
    return "";
  };
  std::string token = value_of("XDG_ACTIVATION_TOKEN=");
  if (token.empty()) token = value_of("DESKTOP_STARTUP_ID=");
  g_free(environment);
  return token;
}

// Which of the session's programs holds `app_id` once this one has asked for it.
enum class Holder { this_process, another, nobody };

Holder request_name(GDBusConnection* bus, const std::string& app_id) {
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1, kAlreadyOwner = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", app_id.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kAnswerWithinMs, nullptr, nullptr);
  if (!reply) return Holder::nobody;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == kPrimaryOwner || result == kAlreadyOwner ? Holder::this_process
                                                            : Holder::another;
}

void serve_present(GDBusConnection* bus, const std::string& app_id,
                   std::function<void(const std::string&)> present) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer present) {
    // Answered either way, so that the later launch is not left waiting for its timeout.
    const auto failed = [invocation] {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                    "the window could not be brought forward");
    };
    guarded("a later launch's call", failed, [&] {
      const char* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      (*static_cast<std::function<void(const std::string&)>*>(present))(token);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    });
  };
  // Lives as long as the process, as does the registration.
  auto* on_present = new std::function(std::move(present));
  g_dbus_connection_register_object(bus, object_path(app_id).c_str(), node->interfaces[0], &vtable,
                                    on_present, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

[[noreturn]] void hand_over(GDBusConnection* bus, const std::string& app_id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path(app_id).c_str(), kInterfaceName, "Present",
      g_variant_new("(s)", launch_token().c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kAnswerWithinMs, nullptr, &error);
  if (reply) end_process();
  std::fprintf(stderr,
               "%s: the window already open does not answer (%s); not opening a second one\n",
               g_get_prgname(), error->message);
  end_process(1);
}

std::string& private_runtime_folder() {
  static std::string folder;
  return folder;
}

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// A signal that ends the run, noted before `quit_on_signals` handles them, and a pipe that tells
// whoever waits meanwhile.
volatile sig_atomic_t ending_signal = 0;
int ending_pipe[2] = {-1, -1};

void note_ending_signal(int signal) {
  ending_signal = signal;
  const char byte = 0;
  const ssize_t written = write(ending_pipe[1], &byte, 1);
  (void)written;  // the pipe is full: a byte already says it
}

// The bus GLib and libdbus would connect to: DBUS_SESSION_BUS_ADDRESS, or where it is unset or
// empty, the runtime folder's `bus` socket that both look for next.
std::string session_bus_address() {
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  const std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS) ? "unix:path=" + socket : "";
}

// The socket of a D-Bus address whose first entry is a Unix socket (`unix:path=…` or
// `unix:abstract=…`, the kinds sessions use); false for any other, which is left to GLib.
bool unix_socket_of(const std::string& address, sockaddr_un& socket, socklen_t& length) {
  const std::string entry = address.substr(0, address.find(';'));
  if (!entry.starts_with("unix:")) return false;
  gchar** pairs = g_strsplit(entry.c_str() + 5, ",", -1);
  bool found = false;
  for (gchar** pair = pairs; *pair && !found; ++pair) {
    const bool abstract = g_str_has_prefix(*pair, "abstract=");
    if (!abstract && !g_str_has_prefix(*pair, "path=")) continue;
    gchar* name = g_uri_unescape_string(std::strchr(*pair, '=') + 1, nullptr);
    // An abstract name starts with a NUL byte in the socket address.
    const size_t offset = abstract ? 1 : 0;
    if (name && std::strlen(name) + offset < sizeof(socket.sun_path)) {
      socket = {};
      socket.sun_family = AF_UNIX;
      std::memcpy(socket.sun_path + offset, name, std::strlen(name));
      length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::strlen(name) +
                         (abstract ? 0 : 1));
      found = true;
    }
    g_free(name);
  }
  g_strfreev(pairs);
  return found;
}

// Why the bus at `socket` cannot be used, or empty when it answers. It is asked to list its ways of
// authenticating, which is how every D-Bus client begins (a NUL byte, then AUTH), and waited for
// on this thread without GLib, since its answer decides the environment that every later thread
// sees; a signal that ends the run ends the process meanwhile.
std::string unanswered(const sockaddr_un& socket, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  static constexpr char kAskMechanisms[] = "\0AUTH\r\n";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&socket), length) != 0) {
    // A Unix socket whose queue of connections is full refuses at once: nobody takes them.
    why = errno == EAGAIN ? "it takes no connection" : std::strerror(errno);
  } else if (send(fd, kAskMechanisms, sizeof kAskMechanisms - 1, MSG_NOSIGNAL) !=
             sizeof kAskMechanisms - 1) {
    why = std::strerror(errno);
  } else {
    pollfd waits[] = {{fd, POLLIN, 0}, {ending_pipe[0], POLLIN, 0}};
    const gint64 deadline = g_get_monotonic_time() + gint64{kAnswerWithinMs} * 1000;
    for (;;) {
      if (ending_signal) end_process();
      const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
      const int ready = left_ms > 0 ? poll(waits, ending_pipe[0] < 0 ? 1 : 2, int(left_ms)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && !waits[0].revents) continue;  // the pipe: a signal, seen above
      if (ready <= 0) {
        why = "it does not answer within " + std::to_string(kAnswerWithinMs / 1000) + " s";
      } else {
        char answer;
        if (recv(fd, &answer, 1, 0) != 1) why = "it closes the connection";
      }
      break;
    }
  }
  close(fd);
  return why;
}

}  // namespace

void note_ending_signals() {
  if (pipe2(ending_pipe, O_CLOEXEC | O_NONBLOCK) != 0) ending_pipe[0] = ending_pipe[1] = -1;
  struct sigaction action = {};
  action.sa_handler = note_ending_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) sigaction(signal, &action, nullptr);
}

void leave_silent_session_bus() {
  const std::string address = session_bus_address();
  sockaddr_un socket;
  socklen_t length = 0;
  if (address.empty() || !unix_socket_of(address, socket, length)) return;
  const std::string why = unanswered(socket, length);
  if (why.empty()) return;
  std::fprintf(stderr, "session bus: %s cannot be used (%s); the app runs without one\n",
               address.c_str(), why.c_str());
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
}

void claim_instance(const std::string& app_id,
                    std::function<void(const std::string& token)> present) {
  if (!g_application_id_is_valid(app_id.c_str())) return;
  // Kept for the life of the process: it holds the name.
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  switch (request_name(bus, app_id)) {
    case Holder::this_process:
      serve_present(bus, app_id, std::move(present));
      return;
    case Holder::another:
      hand_over(bus, app_id);
    case Holder::nobody:
      return;
  }
}

GDBusConnection* session_bus() {
  // A bus that answered `leave_silent_session_bus` answers this handshake too. GLib's own bounds
  // would not do: its authentication has no time limit, and its Hello call, the last step, takes
  // no cancellable and waits up to its default 25 s.
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

void keep_home_untouched() {
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  if (const char* folder = g_getenv("XDG_RUNTIME_DIR");
      folder && *folder && g_file_test(folder, G_FILE_TEST_IS_DIR))
    return;
  gchar* made = g_dir_make_tmp("qelvar-runtime-XXXXXX", nullptr);
  if (!made) return;
  private_runtime_folder() = made;
  g_setenv("XDG_RUNTIME_DIR", made, TRUE);
  g_free(made);
}

void load_font_configuration() {
  FcInit();
}

void draw_without_gl() {
#if GTK_MAJOR_VERSION >= 4
  g_setenv("GSK_RENDERER", "cairo", FALSE);
#if GTK_CHECK_VERSION(4, 16, 0)
  g_setenv("GDK_DISABLE", "gl", FALSE);
#else
  g_setenv("GDK_DEBUG", "gl-disable", FALSE);
#endif
#else
  g_setenv("GDK_GL", "disable", FALSE);
#endif
}

void keep_engine_off_gl() {
  // WebKit's DMA-BUF renderer serves accelerated compositing only, which the view turns off, yet
  // setting it up costs the UI process 2-5 MB (bench/RESULTS.md). Read when the web context is
  // made.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The GPU render node the web process would make graphics buffers on: otherwise the UI process
  // asks EGL for it as it launches the web process, and so loads the GL driver (without a GPU,
  // Mesa's software renderer and its compiler), which the window never uses. That cost the page's
  // start about 100 ms on two cores, with the UI thread blocked in the load for most of it
  // (bench/RESULTS.md). The first render node is the one EGL names on a machine with one GPU.
  // Without any, no buffer can be made on one either way, and /dev/null says so without sending
  // the UI process to look.
  if (g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE")) return;
  std::string device = "/dev/null";
  if (GDir* folder = g_dir_open("/dev/dri", 0, nullptr)) {
    std::string first;
    while (const char* name = g_dir_read_name(folder))
      if (g_str_has_prefix(name, "renderD") && (first.empty() || name < first)) first = name;
    g_dir_close(folder);
    if (!first.empty()) device = "/dev/dri/" + first;
  }
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", device.c_str(), FALSE);
}

void present_for_launch(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
    bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    wayland = GDK_IS_WAYLAND_DISPLAY(display);
    // As GtkApplication does with a remote launch's token, on GTK 3 and 4 alike: the window's
    // next present hands it to the compositor. The window's own startup id would not do here: set
    // on a window already shown, it ends the launch's startup notification and drops the token.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (wayland) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
#endif
    // On X11 the startup id carries the launch's time, which lets the window manager raise it.
    if (!wayland) gtk_window_set_startup_id(window, token.c_str());
  }
  gtk_window_present(window);
}

void quit_on_signals(GMainLoop* loop) {
  for (int signal : kEndingSignals)
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* loop = static_cast<GMainLoop*>(data);
          if (!g_main_loop_is_running(loop)) end_process();
          g_main_loop_quit(loop);
          return G_SOURCE_CONTINUE;
        },
        loop);
  // One that came before GLib's handlers did was noted; the loop is not running yet.
  if (ending_signal) end_process();
}

void remove_run_files() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (!private_runtime_folder().empty()) {
    fs::remove_all(private_runtime_folder(), ignored);
  } else {
    // WebKit's sandbox makes .flatpak/webkit-<this process>-<n> for each process it starts and
    // leaves it there.
    const std::string mine = "webkit-" + std::to_string(getpid()) + "-";
    const fs::path sandboxes = fs::path(g_get_user_runtime_dir()) / ".flatpak";
    for (const auto& entry : fs::directory_iterator(sandboxes, ignored))
      if (entry.path().filename().string().starts_with(mine)) fs::remove_all(entry.path(), ignored);
  }
}

void end_process(int status) {
  remove_run_files();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string no_display_message() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const char* x11 = g_getenv("DISPLAY");
  std::string tried;
  if (wayland && *wayland) tried += std::string("the Wayland display \"") + wayland + "\"";
  if (x11 && *x11)
    tried += (tried.empty() ? "" : " and ") + std::string("the X display \"") + x11 + "\"";
  if (tried.empty()) return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "cannot open " + tried + " (GTK could not be initialised)";
}

}  // namespace shell::platform::webkitgtk

namespace shell::platform {

void prepare_process_environment() {
  using namespace webkitgtk;
  note_ending_signals();
  // bwrap runs while the rest is set up; its answer is needed last.
  start_sandbox_check();
  keep_home_untouched();
  draw_without_gl();
  keep_engine_off_gl();
  leave_silent_session_bus();
  load_font_configuration();
  decide_sandbox();
}

}  // namespace shell::platform
