#!/usr/bin/python3
"""A stand-in for NetworkManager on a private bus, driven by the test through its standard streams.

Usage: fake_networkmanager.py ADDRESS

It owns org.freedesktop.NetworkManager with a wired device and (unless told otherwise) a Wi-Fi device
"wlan0". One JSON command per line on standard input, one JSON event per line on standard output ("ready"
first, "done" after each command).

Commands ("op"):
  wifi        present: false removes the Wi-Fi device
  networks    ssids: the names a scan finds
  enabled     value: WirelessEnabled; refuse: a message with which setting it on is refused; stuck: true
              takes the switch without the radio ever coming on
  scan        mode: "ok" (default) or "hold", a requested scan that never finishes (LastScan stays)
  activation  mode: "ok" (default), "fail" (with reason, a device state reason number), "hold" or
              "refuse" (the request itself fails with error, a D-Bus error name, and message, in which
              {psk}, {base64}, {upper} and {cut} stand for the password given, in those forms);
              now: true fails before the answer to the request instead of after it
  finish      brings a held activation up
  hang        methods: names of methods (GetDevices, Get...) whose calls are never answered from now on
Events ("event"): ready, done, enable, scan, add-and-activate (settings, device, options), deactivate,
  disconnect, error.
"""

import base64
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
NM = "org.freedesktop.NetworkManager"
BASE = "/org/freedesktop/NetworkManager"
DEVICE = NM + ".Device"
WIRELESS = NM + ".Device.Wireless"
AP = NM + ".AccessPoint"
ACTIVE = NM + ".Connection.Active"


def emit(**event):
    sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
    sys.stdout.flush()


def plain(value):
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    return str(value) if isinstance(value, (dbus.String, dbus.ObjectPath)) else value


class Failed(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


class Node(dbus.service.Object):
    def __init__(self, nm, path, interfaces):
        super().__init__(nm.bus, path)
        self.nm = nm
        self.path = path
        self.interfaces = interfaces

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        if not self.nm.hung("Get", ok):
            ok(self.interfaces[interface][name])

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.interfaces.get(interface, {}), signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        if name == "WirelessEnabled" and value and self.nm.refuse_enable:
            raise Failed("org.freedesktop.NetworkManager.PermissionDenied", self.nm.refuse_enable)
        emit(event="enable", value=bool(value))
        if name == "WirelessEnabled" and self.nm.stuck:
            return
        self.change(interface, {name: value})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def change(self, interface, props):
        self.interfaces[interface].update(props)
        self.PropertiesChanged(interface, dbus.Dictionary(props, signature="sv"), dbus.Array([], signature="s"))

    # NetworkManager
    @dbus.service.method(NM, out_signature="ao", async_callbacks=("ok", "err"))
    def GetDevices(self, ok, err):
        if not self.nm.hung("GetDevices", ok):
            ok(dbus.Array(sorted(self.nm.devices), signature="o"))

    @dbus.service.method(NM, in_signature="a{sa{sv}}ooa{sv}", out_signature="ooa{sv}")
    def AddAndActivateConnection2(self, settings, device, specific, options):
        emit(event="add-and-activate", settings=plain(settings), device=str(device), options=plain(options))
        if self.nm.activation == "refuse":
            psk = str(settings["802-11-wireless-security"]["psk"])
            raise Failed(self.nm.refusal["error"], self.nm.refusal["message"].format(
                psk=psk, base64=base64.b64encode(psk.encode()).decode(), upper=psk.upper(),
                cut=psk[:len(psk) // 2 + 1]))
        self.nm.count += 1
        active = "%s/ActiveConnection/%d" % (BASE, self.nm.count)
        node = Node(self.nm, active, {ACTIVE: {"State": dbus.UInt32(1)}})
        self.nm.active = node
        mode = self.nm.activation
        if mode == "ok":
            GLib.idle_add(lambda: node.change(ACTIVE, {"State": dbus.UInt32(2)}) and False)
        elif mode == "fail":
            reason = self.nm.reason

            def fail():
                wifi = self.nm.nodes.get(self.nm.wifi_path)
                if wifi:
                    wifi.change(DEVICE, {"StateReason": dbus.Struct((dbus.UInt32(120), dbus.UInt32(reason)),
                                                                    signature="uu")})
                node.change(ACTIVE, {"State": dbus.UInt32(4)})
                return False
            if self.nm.fail_now:
                fail()
            else:
                GLib.idle_add(fail)
        return (dbus.ObjectPath("%s/Settings/%d" % (BASE, self.nm.count)), dbus.ObjectPath(active),
                dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(NM, in_signature="o")
    def DeactivateConnection(self, active):
        emit(event="deactivate", path=str(active))

    # Device
    @dbus.service.method(DEVICE)
    def Disconnect(self):
        emit(event="disconnect", path=self.path)

    # Device.Wireless
    @dbus.service.method(WIRELESS, in_signature="a{sv}")
    def RequestScan(self, options):
        emit(event="scan", options=plain(options))
        if self.nm.scan == "hold":
            return
        points = []
        for index, ssid in enumerate(self.nm.ssids):
            path = "%s/AccessPoint/%d" % (BASE, index)
            if path not in self.nm.nodes:
                self.nm.nodes[path] = Node(self.nm, path, {AP: {}})
            self.nm.nodes[path].interfaces[AP]["Ssid"] = dbus.ByteArray(ssid.encode())
            points.append(path)
        self.nm.points = points
        self.change(WIRELESS, {"LastScan": dbus.Int64(self.interfaces[WIRELESS]["LastScan"] + 1)})

    @dbus.service.method(WIRELESS, out_signature="ao")
    def GetAllAccessPoints(self):
        return dbus.Array(self.nm.points, signature="o")


class NetworkManager:
    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        self.nodes = {}
        self.ssids = []
        self.points = []
        self.activation = "ok"
        self.reason = 0
        self.refuse_enable = None
        self.stuck = False
        self.scan = "ok"
        self.fail_now = False
        self.active = None
        self.count = 0
        self.hanging = set()
        self.unanswered = []
        self.root = Node(self, BASE, {NM: {"WirelessEnabled": dbus.Boolean(True)}})
        self.devices = []
        self.add_device(BASE + "/Devices/1", 1, "eth0")
        self.wifi_path = BASE + "/Devices/2"
        self.add_device(self.wifi_path, 2, "wlan0")
        self.name = dbus.service.BusName(NM, self.bus)

    def hung(self, method, ok):
        """Whether calls to `method` hang; the answer of a hung call is kept and never given."""
        if method in self.hanging:
            self.unanswered.append(ok)
            return True
        return False

    def add_device(self, path, kind, name):
        interfaces = {DEVICE: {"DeviceType": dbus.UInt32(kind), "Interface": dbus.String(name),
                               "State": dbus.UInt32(30),
                               "StateReason": dbus.Struct((dbus.UInt32(30), dbus.UInt32(0)), signature="uu")}}
        if kind == 2:
            interfaces[WIRELESS] = {"LastScan": dbus.Int64(1000)}
        self.nodes[path] = Node(self, path, interfaces)
        self.devices.append(path)

    def command(self, line):
        c = json.loads(line)
        op = c["op"]
        if op == "wifi":
            if not c.get("present", True) and self.wifi_path in self.devices:
                self.devices.remove(self.wifi_path)
        elif op == "networks":
            self.ssids = c["ssids"]
        elif op == "enabled":
            if "value" in c:
                self.root.interfaces[NM]["WirelessEnabled"] = dbus.Boolean(c["value"])
            self.refuse_enable = c.get("refuse")
            self.stuck = c.get("stuck", False)
        elif op == "scan":
            self.scan = c.get("mode", "ok")
        elif op == "activation":
            self.activation = c.get("mode", "ok")
            self.reason = c.get("reason", 0)
            self.refusal = {"error": c.get("error", ""), "message": c.get("message", "")}
            self.fail_now = c.get("now", False)
        elif op == "finish":
            self.active.change(ACTIVE, {"State": dbus.UInt32(2)})
        elif op == "hang":
            self.hanging.update(c["methods"])
        else:
            emit(event="error", what="command", message="unknown op " + op)


def main():
    DBusGMainLoop(set_as_default=True)
    nm = NetworkManager(sys.argv[1])
    loop = GLib.MainLoop()
    pending = b""

    def on_input(channel, condition):
        nonlocal pending
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.strip():
                try:
                    nm.command(line.decode())
                except Exception as error:
                    emit(event="error", what="command", message=repr(error))
            emit(event="done")
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    emit(event="ready")
    loop.run()


if __name__ == "__main__":
    main()
