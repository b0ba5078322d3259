#pragma once

// Whether the page's web process still answers. The engine finds out only when it sends the
// process input and waits for it (its `is-web-process-responsive`): a stopped or hung process
// that nobody types into keeps its last picture in the window and says nothing. So the view also
// asks it an empty question every few seconds, and a process that leaves two in a row unanswered
// (5-10 s) counts as silent. Nothing is asked while the Web Inspector is open: a page paused in its
// debugger answers nothing either, and is not hung.

#include "webkit.h"

namespace shell::platform::webkitgtk {

// Calls `changed(false, data)` when the page's web process falls silent and `changed(true, data)`
// when it answers again. A process that ends is forgotten (its page has gone with it) without a
// call; the next one is watched once a document of it commits.
void watch_answers(WebKitWebView* view, void (*changed)(bool answering, gpointer data),
                   gpointer data);

}  // namespace shell::platform::webkitgtk
