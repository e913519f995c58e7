"""Stand-ins of the desktop's own services on a test's private session bus: a
notification server (org.freedesktop.Notifications) that records every
notice, and a tray host's StatusNotifierWatcher that records the items that
register; on the X display, an old-style system tray that holds the
screen's tray selection and nothing more. They run in a process of their own
(this file run as a program); DesktopServices starts it and reads the tray
item's title and menu (com.canonical.dbusmenu) and clicks its items as a
panel would.

Run as a program it prints one JSON object a line: {"ready": true} once its
names are owned, then {"notice": {...}}, {"item": {...}} and
{"item_gone": {...}} as things happen."""

import json
import os
import subprocess
import sys
import threading
import time

import dbus

NOTIFICATIONS = "org.freedesktop.Notifications"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


def plain(value):
    """A D-Bus value as plain JSON-able Python."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def hold_x11_tray_selection():
    """Owns _NET_SYSTEM_TRAY_S0 as a tray manager does (docking requests go unanswered)."""
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk

    owner = Gtk.Invisible()
    owner.realize()
    if not Gdk.selection_owner_set(owner.get_window(), Gdk.Atom.intern("_NET_SYSTEM_TRAY_S0", False),
                                   Gdk.CURRENT_TIME, False):
        raise RuntimeError("the tray selection is taken")
    return owner


def serve(notifications, watcher, x11_tray):
    """The services themselves, on the bus named by DBUS_SESSION_BUS_ADDRESS
    and the display named by DISPLAY."""
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def say(record):
        print(json.dumps(record, ensure_ascii=False), flush=True)

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.last_id = 0

        @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
            self.last_id += 1
            say({"notice": {"app_name": plain(app_name), "replaces_id": plain(replaces_id),
                            "app_icon": plain(app_icon), "summary": plain(summary), "body": plain(body),
                            "actions": plain(actions), "hints": plain(hints),
                            "expire_timeout": plain(expire_timeout)}})
            return self.last_id

        # Markup in bodies is offered, so text that would read as markup must come escaped.
        @dbus.service.method(NOTIFICATIONS, out_signature="as")
        def GetCapabilities(self):
            return ["body", "body-markup", "body-hyperlinks", "icon-static"]

        @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
        def GetServerInformation(self):
            return ("tavro-test-notices", "tavro", "1.0", "1.2")

        @dbus.service.method(NOTIFICATIONS, in_signature="u")
        def CloseNotification(self, notification_id):
            self.NotificationClosed(notification_id, 3)

        @dbus.service.signal(NOTIFICATIONS, signature="uu")
        def NotificationClosed(self, notification_id, reason):
            pass

        @dbus.service.signal(NOTIFICATIONS, signature="us")
        def ActionInvoked(self, notification_id, action_key):
            pass

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = {}  # "<bus name><path>" -> bus name
            bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                    "org.freedesktop.DBus", "/org/freedesktop/DBus")

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item names its object path (AppIndicator) or a bus name of its own.
            name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items[name + path] = name
            say({"item": {"name": plain(name), "path": plain(path)}})
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemUnregistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.GetAll(interface)[name]

        @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {"RegisteredStatusNotifierItems": dbus.Array(list(self.items), signature="s"),
                    "IsStatusNotifierHostRegistered": True,
                    "ProtocolVersion": dbus.Int32(0)}

        def _owner_changed(self, name, old, new):
            if new:
                return
            for item, owner in list(self.items.items()):
                if owner == name:
                    del self.items[item]
                    say({"item_gone": {"name": str(name), "item": item}})
                    self.StatusNotifierItemUnregistered(item)

    keep = []
    if x11_tray:
        keep.append(hold_x11_tray_selection())
    if notifications:
        keep.append(Notifications())
        bus.request_name(NOTIFICATIONS, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if watcher:
        keep.append(Watcher())
        bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    say({"ready": True})
    GLib.MainLoop().run()


class DesktopServices:
    """The services in their own process, and a panel's view of the tray item."""

    def __init__(self, bus_address, notifications=True, watcher=True, x11_tray=False):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
        flags = [f for f, on in (("--notifications", notifications), ("--watcher", watcher), ("--x11-tray", x11_tray))
                 if on]
        self.process = subprocess.Popen([sys.executable, "-W", "ignore", os.path.abspath(__file__), *flags],
                                        env=env, stdout=subprocess.PIPE, text=True)
        if json.loads(self.process.stdout.readline()) != {"ready": True}:
            raise RuntimeError("the desktop services did not start")
        self._records = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.bus = dbus.bus.BusConnection(bus_address)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            self.bus.close()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self._records.append(json.loads(line))

    def _of(self, kind):
        with self._lock:
            return [r[kind] for r in self._records if kind in r]

    def notices(self):
        return self._of("notice")

    def items(self):
        return self._of("item")

    def items_gone(self):
        return self._of("item_gone")

    def item(self):
        """The last item that registered, as (bus name, object path)."""
        items = self.items()
        return (items[-1]["name"], items[-1]["path"]) if items else None

    def _call(self, name, path, interface, method, signature="", args=()):
        return self.bus.call_blocking(name, path, interface, method, signature, args, timeout=5)

    def item_property(self, name):
        bus_name, path = self.item()
        return plain(self._call(bus_name, path, PROPERTIES, "Get", "ss", (ITEM, name)))

    def title(self):
        return self.item_property("Title")

    def menu(self):
        """The menu's entries in order: {"id", "type", "label", "visible", "enabled"}."""
        bus_name, _ = self.item()
        path = self.item_property("Menu")
        _, (_, _, children) = self._call(bus_name, path, MENU, "GetLayout", "iias", (0, -1, []))
        entries = []
        for child in children:
            item_id, props, _ = child
            props = plain(props)
            entries.append({"id": int(item_id), "type": props.get("type", "standard"),
                            "label": props.get("label", ""), "visible": props.get("visible", True),
                            "enabled": props.get("enabled", True)})
        return entries

    def click(self, label):
        """Clicks the menu entry with that label, as a panel does."""
        bus_name, _ = self.item()
        path = self.item_property("Menu")
        entry = next(e for e in self.menu() if e["label"] == label)
        self._call(bus_name, path, MENU, "Event", "isvu",
                   (entry["id"], "clicked", dbus.Int32(0), dbus.UInt32(int(time.time()))))

    def pid_of(self, bus_name):
        return int(self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", "s", (bus_name,)))

    def has_owner(self, bus_name):
        return bool(self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", "s", (bus_name,)))


if __name__ == "__main__":
    serve(notifications="--notifications" in sys.argv, watcher="--watcher" in sys.argv,
          x11_tray="--x11-tray" in sys.argv)
