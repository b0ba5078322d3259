#pragma once

// What makes the web view an application's window rather than a browser: the web process in
// WebKit's sandbox, nothing stored between runs, no permission granted to the page, no browser menu
// in a release, and the interface's text not selectable like a document's.

#include <string>

#include "webkit.h"

namespace shell::platform::webkitgtk {

// Starts the check of whether WebKit's sandbox can start here: bwrap, run the way WebKit runs it
// (new user, PID, network and IPC namespaces) on a command that does nothing. It takes 10-20 ms on
// an idle machine and more on a busy one, so it runs while the rest of the environment is set up.
// It is started and waited for without GLib, whose child watch would start a thread: call both
// before any thread starts (see `prepare_process_environment`).
void start_sandbox_check();

// Waits for that check and decides whether the page's web process runs in WebKit's sandbox. Besides
// bwrap, the sandbox needs room in the runtime folder, where it writes a file for each process it
// starts (bwrap ends the process's start with "No space left on device" where it cannot, and the
// engine ends the app). WebKitGTK 6.0 is told here where it cannot start, in the environment.
void decide_sandbox();

// Why a web process in the sandbox could not start now, or empty if it could or the page runs
// without the sandbox: bwrap is asked again, and the runtime folder looked at again (a logout may
// have removed it under the run). The engine ends the app itself when a web process it launches
// does not start, so the view asks this before it starts another. Takes 10-20 ms.
std::string why_sandbox_cannot_start_now();

// The web context of every view: its web processes in WebKit's bubblewrap sandbox, made on first
// use, before the first view. WebKitGTK 6.0 always sandboxes; WebKit2GTK 4.1 only when asked before
// its first web process starts. Where the sandbox cannot start here (no bwrap, no user namespaces,
// no room for its files), says so in one line on standard error and lets the web process run
// without it, rather than leave the window empty.
WebKitWebContext* contained_context();

// A view of `context` whose page keeps its data in memory only: the app keeps nothing between
// runs, so no cache, cookie, storage or HSTS file is written to the home folder. WebKit2GTK 4.1
// keeps website data per web context (`contained_context` makes it ephemeral), WebKitGTK 6.0 per
// network session.
WebKitWebView* new_contained_view(WebKitWebContext* context, WebKitUserContentManager* content);

// Refuses the page's permission requests (location, notifications, camera, microphone and the
// rest) and, unless `developer_tools`, shows no context menu. With `developer_tools` (the
// development configuration) the engine's menu has "Inspect Element" for the Web Inspector.
void contain(WebKitWebView* view, bool developer_tools);

// A user style sheet for the documents matched by `allow_list`: the interface's text is not
// selectable (Ctrl+A and a double-click highlight nothing). A page opts text back in with its own
// `user-select: text`, which wins over a user style sheet.
WebKitUserStyleSheet* unselectable_text_style(const char* const* allow_list);

}  // namespace shell::platform::webkitgtk
