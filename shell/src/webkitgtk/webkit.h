#pragma once

// The one difference between the two WebKitGTK flavours that the shared code sees: where the
// header lives. Each build compiles against exactly one of them.
#if __has_include(<webkit/webkit.h>)
#include <webkit/webkit.h>  // WebKitGTK 6.0, with GTK 4
#else
#include <webkit2/webkit2.h>  // WebKit2GTK 4.1, with GTK 3
#endif
