#pragma once

// Keeps the top frame on the page origin before any request leaves. The decisions the view is
// asked for cannot tell the top frame's navigation from a frame's (WebKitGTK before 2.56 says
// nothing of the target frame), and the response decision, which can, comes after the request has
// reached the other address. The engine's content rules can: a rule list whose rules match only
// the top frame's documents is checked in the web process before each request, redirects
// included, and blocks every address off the page origin there.

#include <string>

#include "webkit.h"

namespace shell::platform::webkitgtk {

// Compiles the rules for `origin` and adds them to `content`, then calls `done(true, data)`; or
// `done(false, data)` after one line on standard error if they could not be had. The engine
// compiles on a thread of its own and answers on the main loop, within milliseconds; the compiled
// file it writes goes into a private folder in the temporary folder, which is removed as soon as
// the rules are in memory.
void keep_top_frame_on(const std::string& origin, WebKitUserContentManager* content,
                       void (*done)(bool kept, gpointer data), gpointer data);

// Whether a failed load of the top frame was stopped by those rules.
bool blocked_by_top_frame_rules(const GError* error);

}  // namespace shell::platform::webkitgtk
