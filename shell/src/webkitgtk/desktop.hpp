#pragma once

// What both GTK windows share beyond the web view: one instance per desktop session, what a run
// leaves in the user's runtime folder, and the message when no display can be opened.

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace shell::platform::webkitgtk {

// Claims `app_id` on the session bus, before GTK starts. Returns in the app's only instance: then
// `present` runs on the main loop each time a later launch asks for the window, with that launch's
// activation token (empty when its launcher gave none, as a terminal does). In a later launch it
// never returns: it hands its token to the instance that holds the name and ends the process, with
// status 0 once that instance has answered, or with one line on standard error and status 1 when
// it does not answer within a few seconds (a hung window), rather than open a second window with a
// tunnel of its own. Without a session bus every run stands alone.
void claim_instance(const std::string& app_id,
                    std::function<void(const std::string& token)> present);

// The session bus, looked for once per run: where there is none, GLib would try to start one
// (`dbus-launch`) at each look, and the run's second look comes as the page's web process starts.
// Null without one, or where `leave_silent_session_bus` turned it off.
GDBusConnection* session_bus();

// Brings `window` forward for a later launch, with that launch's activation token when it has one:
// a Wayland compositor gives a window the focus only with one, and an X11 startup id carries the
// launch's time.
void present_for_launch(GtkWindow* window, const std::string& token);

// From here to `load_font_configuration`: the process's environment and what it depends on. Call
// them before any thread starts, as `prepare_process_environment` does: glibc's setenv is not safe
// while another thread reads the environment, and GLib's, GDBus's and the engine's threads do.

// Notes the signals that end a run (SIGTERM, SIGHUP, SIGINT) from the first moment, until
// `quit_on_signals` handles them: a run that ended on one by their default action before then would
// leave its private runtime folder behind. One noted while the run waits for the session bus ends
// the process at once, as `end_process` does; one noted otherwise, as `quit_on_signals` starts.
void note_ending_signals();

// Keeps the run's files out of the user's home, since the app stores nothing between runs. A run
// gets a private runtime folder when the session provides none (XDG_RUNTIME_DIR unset, as under su
// or in a container, or naming a folder that is gone, as after a logout): GLib and the engine would
// otherwise keep their per-run sockets and sandbox files in ~/.cache, creating a missing home on
// the way, or make the folder again. And Mesa's shader cache, which GL in GTK 4 and in the engine
// fills in ~/.cache, is off unless the user sets it.
void keep_home_untouched();

// Lets GTK draw the window with cairo alone, without setting up GL: the web view hands it the
// page's pixels, and nothing else in the window needs GL. Set up anyway, GL costs each start about
// 100 ms, more than half of GTK's own start-up, and without a GPU it loads the software renderer
// and its compiler into the process (GTK 4's GL renderer then holds about 60 MB). A user's own
// choice still wins.
void draw_without_gl();

// Keeps the engine's UI process from setting up GL for the page, which the view takes in shared
// memory: no DMA-BUF renderer, and the GPU render node named for the web process (see
// desktop.cpp). A user's own choice still wins.
void keep_engine_off_gl();

// Turns the session bus off for the whole process (DBUS_SESSION_BUS_ADDRESS=disabled:, which GLib
// and libdbus refuse at once) when it cannot be reached (its socket or folder gone, as after a
// logout while a terminal keeps the address) or does not answer within a few seconds (a wedged or
// stopped bus takes the connection and says nothing), with one line on standard error; the run
// then stands alone, as without a bus. Left on, such a bus stops the run: GLib's and libdbus's
// handshakes wait for its answer without a time limit (GTK 3's accessibility bridge waited in one
// inside gtk_init, for ever), and the engine binds the socket's folder into its D-Bus proxy's
// sandbox and ends the process where the folder is gone. Only the address's first entry is asked,
// and only a Unix socket, the kind sessions use. A signal that ends the run ends the process
// meanwhile, as `end_process` does.
void leave_silent_session_bus();

// Loads fontconfig's configuration on this thread. Otherwise GTK's text library loads it on a
// thread of its own as GTK makes its font map, while this thread goes on to launch the page's web
// process and build the window, and fontconfig used by two threads while it loads can crash: the
// app now and then ended at start in that thread. Loaded here first, that thread finds it loaded.
// It costs the start about 6 ms. Call before GTK starts.
void load_font_configuration();

// Quits `loop` when the session ends the run (SIGTERM, SIGHUP) or Ctrl+C is pressed in its
// terminal, as closing the window does, so that the run still leaves nothing behind; before `loop`
// runs, such a signal ends the process as `end_process` does, and so does one noted since
// `note_ending_signals`. Call it before anything that may wait.
void quit_on_signals(GMainLoop* loop);

// Removes what the run left in the runtime folder: the folder WebKit's sandbox makes for each web
// process, and the private runtime folder if the run made one. For every way the process ends.
void remove_run_files();

// Ends the process with `status` after `remove_run_files`, its output flushed. Running tasks are
// not waited for and get no answer.
[[noreturn]] void end_process(int status = 0);

// Why GTK could not start, naming the display it tried.
std::string no_display_message();

}  // namespace shell::platform::webkitgtk
