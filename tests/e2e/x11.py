"""The X display: the program's top-level windows, what they show, and the
pointer and keyboard (xdotool).
"""

import ctypes
import ctypes.util
import re
import subprocess
import time

WINDOW_NAME = re.compile(r"^(\([0-9]+\) )?Lumaret Web$")


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(wid):
    """Asks a window to close the way a window manager's close button does:
    a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        msg = event.xclient
        msg.type = 33  # ClientMessage
        msg.window = wid
        msg.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        msg.format = 32
        msg.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        msg.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def click_at(x, y):
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", "1")


def pointer_rests_at(spot):
    """Moves the pointer to spot and lets it rest there: the sidebar takes a
    click only some time after pointer motion over it (see
    sidebar.click_until)."""
    xdotool("mousemove", "--sync", str(spot[0]), str(spot[1]))
    time.sleep(0.3)


def pixel(wid, x, y):
    """The colour on screen at (x, y) of a window, as (r, g, b)."""
    out = _run(["import", "-silent", "-window", str(wid), "-crop", f"1x1+{x}+{y}", "-depth", "8",
                "txt:-"]).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    return tuple(bytes.fromhex(m.group(1))) if m else None


def pixel_column(wid, x, top, bottom):
    """The colours of a window from (x, top) down to (x, bottom), one
    picture taken, as a list of (r, g, b)."""
    out = _run(["import", "-silent", "-window", str(wid), "-crop",
                f"1x{bottom - top + 1}+{x}+{top}", "-depth", "8", "txt:-"]).stdout
    colours = {}
    for line in out.splitlines():
        m = re.match(r"^0,(\d+):.*#([0-9A-Fa-f]{6})", line)
        if m:
            colours[int(m.group(1))] = tuple(bytes.fromhex(m.group(2)))
    return [colours.get(i) for i in range(bottom - top + 1)]


def x_windows_named(pattern=WINDOW_NAME):
    """Top-level X windows whose name matches, mapped or not, as ids."""
    out = _run(["xwininfo", "-root", "-tree"]).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":', line)
        if m and pattern.match(m.group(2)):
            found.append(int(m.group(1), 16))
    return found


def x_title(wid):
    out = _run(["xprop", "-id", str(wid), "_NET_WM_NAME", "WM_NAME"]).stdout
    for line in out.splitlines():
        m = re.match(r'^(_NET_WM_NAME|WM_NAME)\([A-Z0-9_]+\) = "(.*)"$', line)
        if m:
            return m.group(2)
    return None


def x_info(wid):
    """Map state and geometry of a window, from xwininfo."""
    out = _run(["xwininfo", "-id", str(wid)]).stdout
    info = {}
    for key, field in (("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"),
                       ("Width", "width"), ("Height", "height")):
        m = re.search(rf"^\s*{key}:\s*(-?\d+)", out, re.M)
        if m:
            info[field] = int(m.group(1))
    m = re.search(r"Map State:\s*(\w+)", out)
    info["map_state"] = m.group(1) if m else None
    return info


def x_pid(wid):
    out = _run(["xprop", "-id", str(wid), "_NET_WM_PID"]).stdout
    m = re.search(r"= (\d+)", out)
    return int(m.group(1)) if m else None
