"""A desktop portal (org.freedesktop.portal.Desktop) that never answers, as a
misconfigured minimal desktop has it.

    hung_portal.py LOG              owns the name; no call to it is ever
                                    answered, each logged as
                                    "call <caller's pid> <interface>.<method>"
    hung_portal.py LOG --activated  what the bus starts through a service
                                    file: logs "activated <pid>" and never
                                    takes the name, so the start never ends

Either way it logs "ready <pid>" once on the bus and ends when its bus
connection closes or on SIGTERM.
"""

import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"


def main():
    log_path = sys.argv[1]
    activated = "--activated" in sys.argv[2:]
    log = open(log_path, "a", buffering=1)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.set_exit_on_close(False)
    bus.connect("closed", lambda *_: loop.quit())
    if activated:
        log.write(f"activated {os.getpid()}\n")

    def log_call(sender, interface, member):
        try:
            reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                                  Gio.DBusCallFlags.NONE, 5000, None)
            pid = reply.unpack()[0]
        except GLib.Error:
            pid = 0
        log.write(f"call {pid} {interface}.{member}\n")
        return GLib.SOURCE_REMOVE

    def on_message(connection, message, incoming):
        # Runs on GDBus's own thread: every call to us is dropped here, so
        # none is ever answered, and logged from the main loop.
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            GLib.idle_add(log_call, message.get_sender(), message.get_interface(),
                          message.get_member())
            return None
        return message

    if not activated:
        bus.add_filter(on_message)
        Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, None)
    log.write(f"ready {os.getpid()}\n")
    loop.run()


if __name__ == "__main__":
    main()
