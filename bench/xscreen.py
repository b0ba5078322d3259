"""What an X display shows, read straight from the X server through Xlib (ctypes): the window a
program under test maps, and its pixels as they are on the screen. Cheap enough to poll every
millisecond or two, which a screenshot tool started as a process is not."""

import ctypes
import threading
import time

ZPIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
IS_VIEWABLE = 2


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


_xlib = ctypes.CDLL("libX11.so.6")
_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xlib.XDefaultRootWindow.restype = ctypes.c_ulong
_xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_xlib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
_xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                       ctypes.POINTER(XWindowAttributes)]
_xlib.XGetImage.restype = ctypes.POINTER(XImage)
_xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_xlib.XFree.argtypes = [ctypes.c_void_p]
_xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)  # a window may go while we look
_xlib.XSetErrorHandler(_ignore_errors)


class Screen:
    def __init__(self, name):
        self.display = _xlib.XOpenDisplay(name.encode())
        if not self.display:
            raise OSError(f"cannot open X display {name}")
        self.root = _xlib.XDefaultRootWindow(self.display)

    def close(self):
        _xlib.XCloseDisplay(self.display)

    def top_window(self):
        """(x, y, width, height) of the largest viewable top-level window, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not _xlib.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                ctypes.byref(children), ctypes.byref(count)):
            return None
        best = None
        for index in range(count.value):
            attributes = XWindowAttributes()
            if (_xlib.XGetWindowAttributes(self.display, children[index], ctypes.byref(attributes))
                    and attributes.map_state == IS_VIEWABLE):
                area = attributes.width * attributes.height
                if best is None or area > best[2] * best[3]:
                    best = (attributes.x, attributes.y, attributes.width, attributes.height)
        if children:
            _xlib.XFree(children)
        return best

    def pixels(self, x, y, width, height):
        """The screen's RGB triples in a rectangle, row by row, or None if it cannot be read."""
        image = _xlib.XGetImage(self.display, self.root, x, y, width, height, ALL_PLANES, ZPIXMAP)
        if not image:
            return None
        try:
            data = image.contents
            if data.bits_per_pixel != 32:
                raise OSError(f"{data.bits_per_pixel} bits per pixel: only 32 are read")
            raw = ctypes.string_at(data.data, data.bytes_per_line * data.height)
            return [(raw[row * data.bytes_per_line + 4 * column + 2],
                     raw[row * data.bytes_per_line + 4 * column + 1],
                     raw[row * data.bytes_per_line + 4 * column])
                    for row in range(height) for column in range(width)]
        finally:
            _xlib.XFree(image.contents.data)
            _xlib.XFree(image)


def near(colour, target, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


class FirstFrame(threading.Thread):
    """Watches the screen from the program's start until the page's background (an RGB triple)
    shows in the window's bottom left corner: the page's first frame, since the engine paints
    nothing of a page before its styles are in, and the view's own background is white."""

    def __init__(self, display, background):
        super().__init__(daemon=True)
        self.screen = Screen(display)
        self.background = background
        self.shown = None
        self.done = threading.Event()

    def run(self):
        try:
            corner, looked = None, 0.0
            while not self.done.is_set():
                # The window's place, looked up now and then: a pixel alone is one round trip.
                if time.monotonic() - looked > 0.05:
                    looked = time.monotonic()
                    if window := self.screen.top_window():
                        x, y, _, height = window
                        corner = (x + 2, y + height - 3)
                pixel = corner and self.screen.pixels(*corner, 1, 1)
                if pixel and near(pixel[0], self.background, 3):
                    self.shown = time.monotonic()
                    return
                time.sleep(0.002)
        finally:
            self.screen.close()
