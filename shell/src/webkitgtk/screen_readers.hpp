#pragma once

// A screen reader turned on while the window is open hears the page, although the page's web
// process runs in WebKit's sandbox; and the page knows whether one runs.

#include "webkit.h"

namespace shell::platform::webkitgtk {

// As each web process of `context` is about to start, registers the window with the accessibility
// registry for the events a screen reader reads a page by, so that the web process emits them for
// its whole life; withdraws the registration once that process has shown it found it (or at the
// latest half a minute later). Does nothing where there is no accessibility bus.
// While a screen reader runs (the desktop's switch for one is on, or Orca is on the accessibility
// bus), documents that `allow_list` admits get the custom property `--screen-reader: on` on their
// root, through `content`. Call once, before the first view is made.
void keep_pages_readable(WebKitWebContext* context, WebKitUserContentManager* content,
                         const char* const* allow_list);

}  // namespace shell::platform::webkitgtk
