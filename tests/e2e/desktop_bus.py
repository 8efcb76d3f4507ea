"""The desktop's side of the session bus for the end-to-end tests: a tray
(StatusNotifierWatcher, sni_watcher.py) and a notification server
(python3-dbusmock's notification_daemon template), each a process of its own
started before the program, and the calls a tray host makes to the item the
program registers (its properties and its com.canonical.dbusmenu menu).

Both services must be stopped before the harness's Environment looks for
leftover processes; DesktopServices.stop() does that.
"""

import json
import re
import subprocess
import threading
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness as h  # noqa: E402

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # the one with Debian's python3-dbusmock and gi

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
NOTIFY_NAME = "org.freedesktop.Notifications"
NOTIFY_PATH = "/org/freedesktop/Notifications"
NOTIFY_INTERFACE = "org.freedesktop.Notifications"
MOCK_INTERFACE = "org.freedesktop.DBus.Mock"
CALL_TIMEOUT_MS = 10000

_bus = None


def bus():
    """The test's own connection to the session bus."""
    global _bus
    if _bus is None:
        _bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return _bus


def call(dest, path, interface, method, params=None, reply_type=None):
    """A blocking call; GDBus answers it on its own thread, so no main loop
    is needed here. Raises GLib.Error on a D-Bus error."""
    reply = bus().call_sync(dest, path, interface, method, params,
                            GLib.VariantType(reply_type) if reply_type else None,
                            Gio.DBusCallFlags.NO_AUTO_START, CALL_TIMEOUT_MS, None)
    return reply.unpack() if reply is not None else None


def bus_call(method, params=None, reply_type=None):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                params, reply_type)


def connections_of(pid):
    """The unique names of the bus connections a process holds."""
    (names,) = bus_call("ListNames", None, "(as)")
    out = []
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            (owner,) = bus_call("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")
        except GLib.Error:
            continue  # gone meanwhile
        if owner == pid:
            out.append(name)
    return sorted(out)


def name_owner(name):
    try:
        return bus_call("GetNameOwner", GLib.Variant("(s)", (name,)), "(s)")[0]
    except GLib.Error:
        return None


class _Service:
    """A helper process on the session bus that owns `name` once started."""

    def __init__(self, args, name, log):
        self.name = name
        self.log_path = log
        self._err = open(str(log) + ".stderr", "wb")
        # stdin stays open while we run: the watcher ends when it closes.
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            h.wait_until(lambda: self._check_alive() and name_owner(name), f"{name} on the bus")
        except BaseException:
            self.stop()
            raise
        self.owner = name_owner(name)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} helper exited with {self.proc.returncode}: "
                                 + Path(str(self.log_path) + ".stderr").read_text())
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._reader.join(5)
        self._err.close()


class Watcher(_Service):
    """sni_watcher.py: the tray the program's item registers with."""

    def __init__(self, log):
        super().__init__([PYTHON, str(HERE / "sni_watcher.py")], WATCHER_NAME, log)

    def registered(self):
        return [json.loads(line)["registered"] for line in self.lines if line.startswith("{")]

    def wait_item(self, program):
        """The item the program registered, once its menu is exported."""
        def find():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program exited with {program.proc.returncode}:\n"
                                     + program.stderr()[-4000:])
            for entry in self.registered():
                bus_name, _, path = entry.partition("/")
                item = TrayItem(bus_name, "/" + path)
                if item.menu_path():
                    return item
            return None
        return h.wait_until(find, "the program's tray item and its menu")


class TrayItem:
    """A StatusNotifierItem seen from the tray host's side."""

    def __init__(self, bus_name, path):
        self.bus_name = bus_name
        self.path = path

    def prop(self, name):
        """A property's value, or None when the item does not answer."""
        try:
            return call(self.bus_name, self.path, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")[0]
        except GLib.Error:
            return None

    def menu_path(self):
        path = self.prop("Menu")
        return path if path and path != "/" else None

    def menu(self):
        """The top-level rows: a list of dicts with id, label, type, visible
        and enabled (the protocol's defaults filled in)."""
        _, (_, _, children) = call(self.bus_name, self.menu_path(), MENU_INTERFACE, "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        rows = []
        for child_id, props, _ in children:
            rows.append({"id": child_id, "label": props.get("label", ""),
                         "type": props.get("type", "standard"),
                         "visible": props.get("visible", True),
                         "enabled": props.get("enabled", True)})
        return rows

    def wait_menu(self, rows=5):
        found = []

        def full():
            found[:] = self.menu()
            return len(found) == rows
        h.wait_until(full, f"a menu of {rows} rows (now {found})")
        return found

    def click(self, label):
        """Chooses the menu row with that label, as a tray host does."""
        row = next(r for r in self.menu() if r["label"] == label)
        call(self.bus_name, self.menu_path(), MENU_INTERFACE, "Event",
             GLib.Variant("(isvu)", (row["id"], "clicked", GLib.Variant("i", 0), 0)))


class NotificationServer(_Service):
    """python3-dbusmock's notification server, with actions, logging every
    call with a timestamp (seconds since the epoch, to the millisecond)."""

    def __init__(self, log):
        super().__init__([PYTHON, "-m", "dbusmock", "--template", "notification_daemon",
                          "-l", str(log), "-p", json.dumps({"capabilities": "body actions"})],
                         NOTIFY_NAME, log)

    def calls(self, method):
        """The arguments of every call of `method` the server has handled,
        in order. The server handles one message at a time, so a call that
        reached it before this question is in the answer."""
        (calls,) = call(NOTIFY_NAME, NOTIFY_PATH, MOCK_INTERFACE, "GetMethodCalls",
                        GLib.Variant("(s)", (method,)), "(a(tav))")
        return [args for _, args in calls]

    def wait_called(self, method):
        """Waits until the server has handled a call of `method`, and so has
        sent its reply."""
        h.wait_until(lambda: self.calls(method), f"a call of {method} at the notification server")

    def notify_calls(self):
        """Every Notify call so far, in order, as (summary, body, app_name).
        The server numbers notifications 1, 2, ... in this order."""
        return [(args[3], args[4], args[0]) for args in self.calls("Notify")]

    def wait_notify(self, summary, count=1):
        """Waits for count Notify calls with that summary; returns all calls."""
        h.wait_until(lambda: sum(1 for c in self.notify_calls() if c[0] == summary) >= count,
                     f"{count} notification(s) {summary!r} (so far: {self.notify_calls()})")
        return self.notify_calls()

    def click(self, notification_id):
        """A click on the notification: its default action."""
        call(NOTIFY_NAME, NOTIFY_PATH, MOCK_INTERFACE, "EmitSignal",
             GLib.Variant("(sssav)", (NOTIFY_INTERFACE, "ActionInvoked", "us",
                                      [GLib.Variant("u", notification_id),
                                       GLib.Variant("s", "default")])))

    def logged_notify_times(self):
        """(time, summary) of every Notify call, from the log file."""
        out = []
        try:
            text = Path(self.log_path).read_text(errors="replace")
        except OSError:
            return out
        for line in text.splitlines():
            m = re.match(r'^(\d+\.\d+) Notify "[^"]*" \d+ "[^"]*" "([^"]*)"', line)
            if m:
                out.append((float(m.group(1)), m.group(2)))
        return out


class DesktopServices:
    """The services one test started, stopped together (before the harness
    looks for leftovers)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.services = []

    def watcher(self):
        w = Watcher(self.folder / f"watcher{len(self.services)}.log")
        self.services.append(w)
        return w

    def notifications(self):
        n = NotificationServer(self.folder / f"notifications{len(self.services)}.log")
        self.services.append(n)
        return n

    def stop(self):
        for service in reversed(self.services):
            service.stop()
        self.services.clear()
