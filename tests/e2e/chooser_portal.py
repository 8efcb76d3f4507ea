"""A desktop portal (org.freedesktop.portal.Desktop) whose FileChooser
answers every OpenFile with one chosen file, as a person would in the
desktop's own chooser.

    chooser_portal.py LOG URI

Logs "ready <pid>" once it owns the name, then one JSON line per chooser:
{"method": ..., "parent": ..., "title": ..., "options": {...}} (options as
plain values), and answers it with URI. It has no other interface, so any
other call to it fails at once. Ends when its bus connection closes or on
SIGTERM.
"""

import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
XML = """<node><interface name='org.freedesktop.portal.FileChooser'>
  <method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <property name='version' type='u' access='read'/>
</interface></node>"""


def plain(value):
    """Options as JSON can hold them; byte strings as text without their NUL."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).rstrip(b"\0").decode(errors="replace")
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    log_path, uri = sys.argv[1], sys.argv[2]
    log = open(log_path, "a", buffering=1)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.set_exit_on_close(False)
    bus.connect("closed", lambda *_: loop.quit())

    def on_call(connection, sender, path, interface, method, params, invocation):
        parent, title, options = params.unpack()
        log.write(json.dumps({"method": method, "parent": parent, "title": title,
                              "options": {k: plain(v) for k, v in options.items()}}) + "\n")
        token = options.get("handle_token", "t")
        request = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        invocation.return_value(GLib.Variant("(o)", (request,)))
        connection.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])})))

    def on_get(connection, sender, path, interface, name):
        return GLib.Variant("u", 3)

    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, info.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: log.write(f"ready {os.getpid()}\n"), None)
    loop.run()


if __name__ == "__main__":
    main()
