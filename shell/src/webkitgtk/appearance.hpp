#pragma once

// The desktop's appearance, followed while the window is open: reduced motion, high contrast, and
// the window's frame in the page's colours; and the style sheets that tell pages of the desktop.

#include "webkit.h"

namespace shell::platform::webkitgtk {

// A user style sheet that holds while a wish of the desktop does. Adding or removing it restyles
// the page, media queries too. A sheet that follows a GTK setting is set from a handler connected
// after the engine's own for that setting: set first, the restyle could see the setting's old value
// (the page would stay still after animations are turned back on).
struct DesktopSheet {
  WebKitUserContentManager* content;
  WebKitUserStyleSheet* sheet;
  bool held = false;

  // `css` goes into the documents that `allow_list` admits (WebKit's URL patterns).
  DesktopSheet(WebKitUserContentManager* content, const char* css, const char* const* allow_list);
  void hold(bool wished);
};

// The desktop's wish for reduced motion (GTK's gtk-enable-animations turned off). The engine passes
// a change on to its web process but restyles nothing for it, so prefers-reduced-motion keeps the
// value the page was last styled with. While the wish holds, documents that `allow_list` admits
// (WebKit's URL patterns) get a user style sheet that stills every animation and transition, as a
// page does for that media query. Call once, with the view's content manager.
void follow_reduced_motion(WebKitUserContentManager* content, const char* const* allow_list);

// Draws the window's frame (the title bar GTK or the desktop draws) in GTK's dark variant where the
// page in `view` declares a dark colour scheme (CSS `color-scheme`), and in the light one where it
// declares a light one, read as each page loads and as the desktop's theme changes. While the
// desktop asks for high contrast (a high-contrast GTK theme), the desktop's own choice of light or
// dark wins over the page's, in the frame and in what the page's `prefers-color-scheme` reads, so
// that a page with a high-contrast scheme can follow the desktop. And since the engine reports no
// `prefers-contrast` on GTK 4, documents that `allow_list` admits get the wish as the custom
// property `--desktop-contrast: more` on their root meanwhile. Call once, with the window's only
// view.
void follow_page_appearance(WebKitWebView* view, const char* const* allow_list);

// Where the window lays a title bar of its own over the top of the page in `view`, tells the page
// how much it covers: the custom property `--title-bar-height` on the root of the documents that
// follow_page_appearance admits, `bar_height` of the view's `view_height` pixels given as that
// share of `100vh`, which holds whatever the engine's zoom. A height of 0 takes it away. Call after
// follow_page_appearance, as often as the bar's height may have changed.
void leave_room_for_title_bar(WebKitWebView* view, int bar_height, int view_height);

}  // namespace shell::platform::webkitgtk
