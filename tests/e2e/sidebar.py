"""The sidebar page of a running program, found by its own geometry.

WebKit gives its pages an accessibility tree (AT-SPI), which holds each
element's id, role, text and where it is on screen. A test looks its target
up there and clicks where the page laid it out, in any window size or
language, instead of where it was once measured.

The program takes part only when it was started with accessible=True (see
Environment.program), which also starts the accessibility bus the private
session bus of tests/with-display.sh cannot start by itself.
"""

import atexit
import json
import os
import signal
import subprocess
import time
from collections import namedtuple

from processes import DEADLINE, SOURCE_DIR, Timeout, descendants, wait_until
from x11 import pixel, pointer_rests_at, xdotool

PAGE_DIR = SOURCE_DIR / "src" / "sidebar" / "page"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def _atspi():
    # Imported on first use: scripts that never look into the page keep
    # running on any Python.
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    if not _configured:
        # A call into a web process busy on a loaded machine may take longer
        # than the library's default of 0.8 s; a lookup that fails is made
        # again anyway.
        Atspi.set_timeout(10000, 30000)
        _configured.append(True)
    return Atspi


_configured = []


def page_text(key, language="en"):
    """One of the page's own texts, as its translation file has it."""
    return json.loads((PAGE_DIR / f"i18n_{language}.json").read_text())[key]


# ---------------------------------------------------------------------------
# The accessibility bus


def _name_has_owner(name):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", (name,)),
                          GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


class AccessibilityBus:
    """The desktop's accessibility bus, as a session starts it: the launcher
    owns org.a11y.Bus on the session bus and runs the bus itself, on which
    the registry is started when the first program comes. One serves every
    test a process runs (the AT-SPI library cannot connect to a second one),
    and ends with the process."""

    _shared = None

    @classmethod
    def shared(cls):
        if cls._shared is None:
            cls._shared = cls()
            atexit.register(cls._shared.close)
        return cls._shared

    def __init__(self):
        if not os.path.exists(BUS_LAUNCHER):
            raise RuntimeError(f"{BUS_LAUNCHER} is missing (package at-spi2-core)")
        # A process group of its own holds the launcher, the bus and the
        # registry, so that they can be told from what a test left behind.
        self.proc = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: self.proc.poll() is not None or _name_has_owner("org.a11y.Bus"),
                   "the accessibility bus")
        if self.proc.poll() is not None:
            raise RuntimeError(f"{BUS_LAUNCHER} exited with {self.proc.returncode}")

    @classmethod
    def members(cls):
        """The processes of the bus, if one was started: those in the
        launcher's group."""
        bus = cls._shared
        if bus is None:
            return set()
        return {pid for pid in descendants(os.getpid()) if _group_of(pid) == bus.proc.pid}

    def close(self):
        """Ends the launcher and what it started."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)


def _group_of(pid):
    try:
        return os.getpgid(pid)
    except ProcessLookupError:
        return None


# ---------------------------------------------------------------------------
# The page's elements


class Box(namedtuple("Box", "x y width height")):
    @property
    def centre(self):
        return (self.x + self.width // 2, self.y + self.height // 2)


class Element:
    """An element of the page as it was laid out when it was looked up:
    screen is where the pointer goes, window is what pixel() reads."""

    def __init__(self, accessible, screen, window):
        self.accessible = accessible
        self.screen = screen
        self.window = window

    @property
    def centre(self):
        return self.screen.centre

    def __repr__(self):
        return f"<Element screen={tuple(self.screen)} window={tuple(self.window)}>"


def _children(acc):
    try:
        count = acc.get_child_count()
    except Exception:  # gone with its page
        return []
    out = []
    for i in range(count):
        try:
            child = acc.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            out.append(child)
    return out


def _text(acc):
    Atspi = _atspi()
    try:
        return Atspi.Text.get_text(acc, 0, -1)
    except Exception:  # not a text
        return None


def _element_id(acc):
    try:
        return (acc.get_attributes() or {}).get("id")
    except Exception:
        return None


def _showing(acc):
    Atspi = _atspi()
    try:
        states = acc.get_state_set()
    except Exception:
        return False
    return states.contains(Atspi.StateType.SHOWING)


class Sidebar:
    """The sidebar page of one running program. Every lookup reads the page
    afresh (a page that was loaded again is a new tree) and waits for its
    element to be laid out and shown."""

    def __init__(self, program):
        self.program = program

    def _document(self):
        Atspi = _atspi()
        pid = self.program.proc.pid
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for app in _children(desktop):
            try:
                if app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            # The sidebar is the page with the dock's settings button; the
            # workspaces' pages are documents too.
            todo = _children(app)
            while todo:
                acc = todo.pop()
                try:
                    role = acc.get_role()
                except Exception:
                    continue
                if role == Atspi.Role.DOCUMENT_WEB:
                    if any(_element_id(c) == "btnSettings" for c in _children(acc)):
                        return acc
                    continue
                todo.extend(_children(acc))
        return None

    def _element(self, acc):
        """acc laid out, or None when it went away meanwhile."""
        Atspi = _atspi()
        try:
            s = acc.get_extents(Atspi.CoordType.SCREEN)
            w = acc.get_extents(Atspi.CoordType.WINDOW)
        except Exception:
            return None
        return Element(acc, Box(s.x, s.y, s.width, s.height), Box(w.x, w.y, w.width, w.height))

    def _search(self, match, below=None, shown=True):
        """The first shown element, in the page's order, for which match(acc)
        holds, with a box of its own; None when there is none (yet)."""
        root = below or self._document()
        if root is None:
            return None
        todo = list(reversed(_children(root)))
        while todo:
            acc = todo.pop()
            if match(acc) and (not shown or _showing(acc)):
                element = self._element(acc)
                if element and element.screen.width > 0 and element.screen.height > 0:
                    return element
            todo.extend(reversed(_children(acc)))
        return None

    def find(self, id=None, name=None, timeout=DEADLINE, shown=True):
        """The element with this id, or the one whose accessible name (a
        button's label, a field's placeholder) is name. shown=False also
        finds one that is laid out but not painted itself (a switch's
        transparent check box)."""
        def match(acc):
            if id is not None and _element_id(acc) != id:
                return False
            try:
                return name is None or acc.get_name() == name
            except Exception:
                return False
        try:
            return wait_until(lambda: self._search(match, shown=shown),
                              f"the sidebar's {id or name!r}", timeout)
        except Timeout as e:
            if timeout == 0:
                raise
            raise Timeout(f"{e}; the page shows: {self.outline()}") from None

    def outline(self):
        """What the page holds, for a failure's message: role, id, name and
        text of each element, in brackets where it is not shown."""
        document = self._document()
        if document is None:
            return "no sidebar page"
        lines = []
        todo = list(reversed(_children(document)))
        while todo:
            acc = todo.pop()
            try:
                role = acc.get_role_name()
                name = acc.get_name()
            except Exception:
                continue
            line = "/".join([role, _element_id(acc) or "", name or "", _text(acc) or ""])
            lines.append(line if _showing(acc) else f"[{line}]")
            todo.extend(reversed(_children(acc)))
        return "; ".join(lines)

    def row(self, name, timeout=DEADLINE):
        """The workspace row that shows this name. Rows carry no id the
        accessibility tree shows (the workspace's id is a data attribute),
        so the row is the list entry that holds the name's text."""
        def search():
            document = self._document()
            if document is None:
                return None
            for entry in _children(document):
                if not _showing(entry):
                    continue
                if self._search(lambda acc: _text(acc) == name, below=entry):
                    return self._element(entry)
            return None
        return wait_until(search, f"the sidebar's row of {name!r}", timeout)

    def badge(self, row_name, timeout=DEADLINE):
        """The unread count on a workspace's row: the text beside the name
        that is a number (the tree holds the text, not the pill around it)."""
        def search():
            row = self.row(row_name, timeout)
            return self._search(lambda acc: (_text(acc) or "").rstrip("+").isdigit(),
                                below=row.accessible)
        return wait_until(search, f"the badge on the row of {row_name!r}", timeout)


# ---------------------------------------------------------------------------
# Pointer work on the page


WHITE = (255, 255, 255)


def click_until(spot, done, what, timeout=30, button="1"):
    """Clicks at spot (screen coordinates) until done() holds. The sidebar
    takes a click only some time after pointer motion over it, more so where
    it paints outside its column, so the pointer rests before each click,
    keeps moving while the effect is awaited, and the click is made again
    when it was lost (each click given here is harmless twice)."""
    end = time.monotonic() + timeout
    while True:
        pointer_rests_at(spot)
        xdotool("click", button)
        for n in range(10):
            xdotool("mousemove", "--sync", str(spot[0] + n % 2), str(spot[1] + 1))
            if done():
                return
            time.sleep(0.2)
        if time.monotonic() >= end:
            raise Timeout("timed out waiting for " + what)


def settings_dialog_shown(program):
    """Whether the settings dialog is up and painted: white in its header
    beside the title, and the backdrop dimmed right of it (the dialog is
    centred: as far from the window's right edge as the title's left is
    from its left)."""
    try:
        title = program.sidebar.find(id="setModalTitle", timeout=0).window
    except Timeout:
        return False
    size = program.info()
    header = pixel(program.window, title.x + title.width + 20, title.centre[1])
    backdrop = pixel(program.window, size["width"] - title.x // 2, size["height"] // 2)
    return header == WHITE and backdrop is not None and max(backdrop) < 200


def open_row_menu(program, row_name, item_key):
    """Opens a workspace row's menu with a right click; returns its item
    whose text is the page's text item_key, once the menu is painted."""
    sidebar = Sidebar(program)
    name = page_text(item_key)
    found = []

    def menu_open():
        row = sidebar.row(row_name)
        pointer_rests_at(row.centre)
        xdotool("click", "3")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            xdotool("mousemove", "--sync", str(row.centre[0] + 1), str(row.centre[1]))
            try:
                item = sidebar.find(name=name, timeout=0.5)
            except Timeout:
                continue
            # The menu is white where the sidebar is grey (looked at right
            # of the item's text, which starts at its left).
            box = item.window
            if pixel(program.window, box.x + box.width - 4, box.centre[1]) == WHITE:
                found[:] = [item]
                return True
            time.sleep(0.1)
        return False
    wait_until(menu_open, f"the menu of the row of {row_name!r}", interval=0)
    return found[0]


def choose_row_menu_item(program, row_name, item_key, done, what):
    """Picks a row menu's item until done() holds, opening the menu again
    when the click was lost."""
    def picked():
        pointer_rests_at(open_row_menu(program, row_name, item_key).centre)
        xdotool("click", "1")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.1)
        return done()
    return wait_until(picked, what, interval=0)
