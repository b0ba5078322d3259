#pragma once

// What both GTK windows share beyond the web view: one instance per desktop session, and the
// message when no display can be opened.

#include <functional>
#include <string>

namespace shell::platform::webkitgtk {

// Claims `app_id` on the session bus. True when this process is the app's only instance: then
// `raise` runs on the main loop each time a later launch asks for the window. False when another
// instance holds it: that one has been asked to raise its window, and this one should end. Without
// a session bus every run stands alone (true).
bool first_instance(const std::string& app_id, std::function<void()> raise);

// Why GTK could not start, naming the display it tried.
std::string no_display_message();

}  // namespace shell::platform::webkitgtk
