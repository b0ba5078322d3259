#pragma once

// What makes the web view an application's window rather than a browser: the web process in
// WebKit's sandbox, no permission granted to the page, no browser menu in a release, and the
// interface's text not selectable like a document's.

#include <string>

#include "webkit.h"

namespace shell::platform::webkitgtk {

// Runs every web process of `context` in WebKit's bubblewrap sandbox. WebKitGTK 6.0 always does;
// WebKit2GTK 4.1 only when asked before its first web process starts, so call this before the first
// view is made. Where the sandbox cannot start here (no bwrap, no user namespaces), says so in one
// line on standard error and lets the web process run without it, rather than leave the window
// empty.
void sandbox_web_processes(WebKitWebContext* context);

// Refuses the page's permission requests (location, notifications, camera, microphone and the
// rest) and, unless `developer_tools`, shows no context menu. With `developer_tools` (the
// development configuration) the engine's menu has "Inspect Element" for the Web Inspector.
void contain(WebKitWebView* view, bool developer_tools);

// A user style sheet for the documents matched by `allow_list`: the interface's text is not
// selectable (Ctrl+A and a double-click highlight nothing). A page opts text back in with its own
// `user-select: text`, which wins over a user style sheet.
WebKitUserStyleSheet* unselectable_text_style(const char* const* allow_list);

}  // namespace shell::platform::webkitgtk
