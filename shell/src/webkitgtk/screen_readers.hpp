#pragma once

// A screen reader turned on while the window is open hears the page, although the page's web
// process runs in WebKit's sandbox.

#include "webkit.h"

namespace shell::platform::webkitgtk {

// As each web process of `context` is about to start, registers the window with the accessibility
// registry for the events a screen reader reads a page by, so that the web process emits them for
// its whole life; withdraws the registration once that process has shown it found it (or at the
// latest half a minute later). Does nothing where there is no accessibility bus. Call before the
// first view is made.
void keep_pages_readable(WebKitWebContext* context);

}  // namespace shell::platform::webkitgtk
