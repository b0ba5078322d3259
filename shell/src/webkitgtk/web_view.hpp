#pragma once

// The web view as both GTK backends use it. WebKit2GTK 4.1 (GTK 3) and WebKitGTK 6.0 (GTK 4) are
// one engine with one API for everything here: the user content manager, the script message
// channel with its reply handle, the URI scheme handler, the load and process signals, the
// settings. Only the window around the view differs.

#include "webkit.h"

#include "../platform.hpp"

namespace shell::platform::webkitgtk {

// A web view for `page`: the API script in the top frame before the page's own scripts, the
// channel that page-side script posts to (each message goes to `page.deliver` on the main thread,
// with the URI of the view's current page as the UI process knows it), a release page's scheme
// answered by `page.serve`, and light settings for one small page. It keeps its page up: it shows
// `page.waiting_page` while a development page does not load and tries again each second, and it
// loads the page again when its web process dies (see `Page`). The caller puts it into its window
// and then calls `load`.
WebKitWebView* new_web_view(Page& page);

void load(WebKitWebView* view, const Page& page);

// Ends the page's web process at once, as the app ends: left to find the app gone by itself, the
// sandboxed process says on standard error that it could not release its name on the bus.
void end_web_process(WebKitWebView* view);

}  // namespace shell::platform::webkitgtk
