#pragma once

// The one difference between the two WebKitGTK flavours that the shared code sees: where the
// header lives, and the few calls that only one of them has (SHELL_WEBKIT_6). Each build compiles
// against exactly one of them.
#if __has_include(<webkit/webkit.h>)
#include <webkit/webkit.h>  // WebKitGTK 6.0, with GTK 4
#define SHELL_WEBKIT_6 1
#else
#include <webkit2/webkit2.h>  // WebKit2GTK 4.1, with GTK 3
#define SHELL_WEBKIT_6 0
#endif
