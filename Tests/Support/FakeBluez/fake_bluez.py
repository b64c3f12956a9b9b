#!/usr/bin/python3
"""A stand-in for bluetoothd on a private bus, driven by the test through its standard streams.

Usage: fake_bluez.py ADDRESS [--unowned]

It owns org.bluez on the bus at ADDRESS (with --unowned, only once told to: what it is given before then is
there when clients first see it) and offers an object manager at "/" with whatever adapters and
devices the test adds. The test writes one JSON command per line on standard input; the stand-in writes one
JSON event per line on standard output, "ready" first. Like bluetoothd, it reads an application's objects
(GetManagedObjects) and an advertisement's properties before it answers RegisterApplication and
RegisterAdvertisement, so a client that waits for those answers without serving its bus hangs here too.

Commands ("op"):
  adapter     path, props (Adapter1), roles: list of "gatt", "advertising" (default both)
  device      path, props (Device1), battery (optional percentage)
  set         path, interface, props: changes properties and sends PropertiesChanged
  remove      path: removes the object and its GATT children (InterfacesRemoved)
  crowd       count, props (Device1, optional), keep (default false): adds count devices at
              /org/bluez/hci0/crowd_N with Address 10:00:00:XX:XX:XX, announced with the standard D-Bus
              interfaces too, then removes them (naming org.bluez.Device1 alone) unless kept
  gatt        device, service (UUID), characteristics (UUIDs): a remote service of a device
  connect     path, mode: "ok" (default), "fail" or "hang" for later Device1.Connect calls
  answer-connects  connects every hung Device1.Connect call
  writes      mode: "ok" (default), "fail" or "hold" for later remote WriteValue calls
  release     answers every held write with success
  deny        answers GetManagedObjects with AccessDenied from now on
  refuse      what: "application", "advertisement" or "profile", error name, message: refuse the next
              registration
  read        offset, device: ReadValue on the registered token characteristic
  write       device, value (hex), characteristic (UUID, default the inbox): WriteValue on the application's
              characteristic
  writes-batch  device, items: [[UUID, hex], ...]: one WriteValue per item, back to back
  flood       device, count, size: count WriteValue calls on the inbox, back to back, of size bytes each
              beginning with the call's number (4 bytes, big-endian); one "flood" event once all are
              answered: ok (how many were taken), refused ({error name: how many})
  profile-connect  path, mode: "ok" (default), "fail" or "hang" for later Device1.ConnectProfile calls
  own         takes the name org.bluez (after --unowned)
  other-profile  held: another program holds the hands-free profile (true) or has given it up (false); while
              it does, RegisterProfile for it is refused as bluetoothd refuses it
  gateway     features (AT+BRSF answer), fail_at / silent_at / close_at (an AT command): the audio
              gateway's script for later hands-free links; every other command is answered as a phone does
  gateway-send  text: an unsolicited line from the gateway ("+CIEV: 2,1"); count: how many times in a row
              (default 1); the command waits while the link is full
  gateway-close  the gateway closes its end of the link
Events ("event"): ready, application, advertisement, unregistered, discovery-filter, discovery,
  connect, disconnect, remote-write, read, read-error, write-answer, error, profile (RegisterProfile),
  connect-profile, gateway (a command the gateway received), gateway-closed (the hands-free side closed).
"""

import json
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
BATTERY = "org.bluez.Battery1"
GATT_MANAGER = "org.bluez.GattManager1"
ADV_MANAGER = "org.bluez.LEAdvertisingManager1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
INBOX = "9d7a0003-51c3-4a8e-b2f4-746f76690001"
TOKEN = "9d7a0002-51c3-4a8e-b2f4-746f76690001"
PROFILE_MANAGER = "org.bluez.ProfileManager1"
PROFILE = "org.bluez.Profile1"
HANDS_FREE = "0000111e-0000-1000-8000-00805f9b34fb"


def emit(**event):
    sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
    sys.stdout.flush()


FILLED = {}


def filled(count):
    """count bytes of 0x5a, made once for every object that carries them."""
    if count not in FILLED:
        FILLED[count] = b"\x5a" * count
    return FILLED[count]


def typed(name, value):
    """The D-Bus form of a property given in JSON."""
    if name in ("Powered", "Discoverable", "Pairable", "Discovering", "Paired", "Connected", "Trusted",
                "ServicesResolved", "Primary", "Blocked", "LegacyPairing"):
        return dbus.Boolean(value)
    if name == "Class":
        return dbus.UInt32(value)
    if name in ("RSSI", "TxPower"):
        return dbus.Int16(value)
    if name == "Percentage":
        return dbus.Byte(value)
    if name in ("UUIDs", "Flags"):
        return dbus.Array(value, signature="s")
    if name in ("Adapter", "Device", "Service"):
        return dbus.ObjectPath(value)
    if name == "ManufacturerData":  # {company id: a byte count}, filled with 0x5a
        return dbus.Dictionary({dbus.UInt16(int(k)): dbus.ByteArray(filled(v)) for k, v in value.items()},
                               signature="qv")
    if name == "ServiceData":  # {UUID: hex, or a byte count filled with 0x5a}
        return dbus.Dictionary({k: dbus.ByteArray(filled(v) if isinstance(v, int) else bytes.fromhex(v))
                                for k, v in value.items()}, signature="sv")
    return dbus.String(value)


def plain(value):
    """JSON from what a client sent."""
    if isinstance(value, (dbus.Array, list)) and value and isinstance(value[0], dbus.Byte):
        return bytes(value).hex()
    if isinstance(value, dbus.ByteArray):
        return bytes(value).hex()
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64,
                          dbus.UInt64)):
        return int(value)
    return str(value)


class Failed(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


class Node(dbus.service.Object):
    def __init__(self, bluez, path, interfaces):
        super().__init__(bluez.bus, path)
        self.bluez = bluez
        self.path = path
        self.interfaces = interfaces

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.interfaces[interface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.interfaces.get(interface, {}), signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        self.change(interface, {name: value})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def change(self, interface, props):
        self.interfaces[interface].update(props)
        self.PropertiesChanged(interface, dbus.Dictionary(props, signature="sv"), dbus.Array([], signature="s"))
        if interface == ADAPTER and "Powered" in props and not props["Powered"]:
            self.bluez.powered_off()

    # Adapter1
    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, options):
        emit(event="discovery-filter", filter=plain(options))

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.change(ADAPTER, {"Discovering": dbus.Boolean(True)})
        emit(event="discovery", on=True)

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.change(ADAPTER, {"Discovering": dbus.Boolean(False)})
        emit(event="discovery", on=False)

    # GattManager1 and LEAdvertisingManager1: answered once the client's objects have been read.
    @dbus.service.method(GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path, options, sender, ok, err):
        self.bluez.register_application(sender, path, ok, err)

    @dbus.service.method(GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path, sender):
        self.bluez.applications.pop((sender, str(path)), None)
        emit(event="unregistered", what="application", path=str(path))

    @dbus.service.method(ADV_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path, options, sender, ok, err):
        self.bluez.register_advertisement(sender, path, ok, err)

    @dbus.service.method(ADV_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender):
        self.bluez.advertisements.pop((sender, str(path)), None)
        emit(event="unregistered", what="advertisement", path=str(path))

    # Device1
    @dbus.service.method(DEVICE, async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        mode = self.bluez.connect_modes.get(self.path, "ok")
        emit(event="connect", path=self.path, mode=mode)
        if mode == "fail":
            err(Failed("org.bluez.Error.Failed", "Page Timeout"))
        elif mode == "ok":
            self.change(DEVICE, {"Connected": dbus.Boolean(True)})
            self.change(DEVICE, {"ServicesResolved": dbus.Boolean(True)})
            ok()
        else:
            self.bluez.hung.append((self, ok))

    @dbus.service.method(DEVICE, in_signature="s", async_callbacks=("ok", "err"))
    def ConnectProfile(self, uuid, ok, err):
        self.bluez.connect_profile(self.path, str(uuid).lower(), ok, err)

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        emit(event="disconnect", path=self.path)
        self.change(DEVICE, {"ServicesResolved": dbus.Boolean(False), "Connected": dbus.Boolean(False)})

    # GattCharacteristic1 of a remote device
    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}", async_callbacks=("ok", "err"))
    def WriteValue(self, value, options, ok, err):
        emit(event="remote-write", path=self.path, value=bytes(value).hex(), options=plain(options))
        mode = self.bluez.write_mode
        if mode == "fail":
            err(Failed("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"))
        elif mode == "hold":
            self.bluez.held.append(ok)
        else:
            ok()


class Root(dbus.service.Object):
    def __init__(self, bluez):
        super().__init__(bluez.bus, "/")
        self.bluez = bluez

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        if self.bluez.deny:
            raise Failed("org.freedesktop.DBus.Error.AccessDenied", "Rejected send message")
        return {path: node.interfaces for path, node in self.bluez.nodes.items()}

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class ProfileManager(dbus.service.Object):
    """bluetoothd's ProfileManager1 at /org/bluez: remembers who registered which profile, until that client
    leaves the bus."""

    def __init__(self, bluez):
        super().__init__(bluez.bus, "/org/bluez")
        self.bluez = bluez

    @dbus.service.method(PROFILE_MANAGER, in_signature="osa{sv}", sender_keyword="sender")
    def RegisterProfile(self, path, uuid, options, sender):
        emit(event="profile", path=str(path), uuid=str(uuid).lower(), options=plain(options))
        refusal = self.bluez.refusals.pop("profile", None)
        if refusal:
            raise Failed(refusal["error"], refusal["message"])
        uuid = str(uuid).lower()
        holder = self.bluez.profiles.get(uuid)
        if holder == (sender, str(path)):
            raise Failed("org.bluez.Error.AlreadyExists", "Already Exists")
        if holder:
            raise Failed("org.bluez.Error.NotPermitted", "UUID already registered")
        self.bluez.profiles[uuid] = (sender, str(path))

        def left(owner):
            if not owner and self.bluez.profiles.get(uuid) == (sender, str(path)):
                del self.bluez.profiles[uuid]

        self.bluez.watches.append(self.bluez.bus.watch_name_owner(sender, left))


class Gateway:
    """A phone's audio gateway on our end of the RFCOMM socketpair: answers the hands-free side's AT commands
    by a script and reports each command as a "gateway" event."""

    def __init__(self, sock, script):
        self.sock = sock
        self.script = script
        self.pending = b""
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP, self.readable)

    def readable(self, fd, condition):
        try:
            return self.read()
        except Exception as error:  # the test sees what went wrong instead of a gateway that stopped
            emit(event="error", what="gateway", message=repr(error))
            return True

    def read(self):
        if not self.sock:
            return False
        try:
            data = self.sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            emit(event="gateway-closed")
            self.watch = None
            self.close()
            return False
        self.pending += data
        while self.sock and b"\r" in self.pending:
            command, self.pending = self.pending.split(b"\r", 1)
            command = command.decode(errors="replace").strip()
            if command:
                self.answer(command)
        return self.sock is not None

    def answer(self, command):
        emit(event="gateway", command=command)
        script = self.script
        if command == script.get("silent_at"):
            return
        if command == script.get("close_at"):
            self.close()
            return
        if command == script.get("fail_at"):
            self.send("ERROR")
            return
        if command.startswith("AT+BRSF="):
            self.send("+BRSF: %d" % script.get("features", 0))
        elif command == "AT+CIND=?":
            # Not in the usual order: the hands-free side maps indicators by name.
            self.send('+CIND: ("call",(0,1)),("callsetup",(0-3)),("service",(0,1)),("signal",(0-5)),'
                      '("roam",(0,1)),("battchg",(0-5)),("callheld",(0-2))')
        elif command == "AT+CIND?":
            self.send("+CIND: 0,0,1,4,0,3,0")
        elif command == "AT+CHLD=?":
            self.send("+CHLD: (0,1,2,3)")
        elif not (command in ("AT+CMER=3,0,0,1", "ATA", "AT+CHUP", "AT+BCC") or command.startswith("AT+BAC=")
                  or command.startswith("AT+BCS=")):
            self.send("ERROR")
            return
        self.send("OK")

    def send(self, text, count=1):
        if self.sock:
            self.sock.sendall(("\r\n%s\r\n" % text).encode() * count)

    def close(self):
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None


class Bluez:
    def __init__(self, address, owned):
        self.bus = dbus.bus.BusConnection(address)
        self.nodes = {}
        self.connect_modes = {}
        self.write_mode = "ok"
        self.hung = []
        self.held = []
        self.refusals = {}
        self.deny = False
        self.applications = {}  # (sender, path) -> characteristics {uuid: path}
        self.advertisements = {}
        self.profiles = {}  # uuid -> (sender, path)
        self.watches = []
        self.profile_modes = {}
        self.gateway_script = {}
        self.gateway = None
        self.root = Root(self)
        self.profile_manager = ProfileManager(self)
        self.name = dbus.service.BusName("org.bluez", self.bus) if owned else None

    def add(self, path, interfaces):
        self.nodes[path] = Node(self, path, interfaces)
        self.root.InterfacesAdded(dbus.ObjectPath(path), interfaces)

    def remove(self, path):
        for child in sorted((p for p in self.nodes if p == path or p.startswith(path + "/")), reverse=True):
            node = self.nodes.pop(child)
            node.remove_from_connection()
            self.root.InterfacesRemoved(dbus.ObjectPath(child), dbus.Array(list(node.interfaces), signature="s"))

    def powered_off(self):
        # bluetoothd forgets what a client registered when its adapter goes down; the client registers again.
        for key in list(self.applications):
            emit(event="unregistered", what="application", path=key[1])
        for key in list(self.advertisements):
            emit(event="unregistered", what="advertisement", path=key[1])
        self.applications.clear()
        self.advertisements.clear()

    def register_application(self, sender, path, ok, err):
        refusal = self.refusals.pop("application", None)

        def read(objects):
            services, characteristics = [], []
            for object_path, interfaces in sorted(objects.items()):
                if SERVICE in interfaces:
                    props = interfaces[SERVICE]
                    services.append({"path": str(object_path), "uuid": str(props["UUID"]).lower(),
                                     "primary": bool(props["Primary"])})
                if CHARACTERISTIC in interfaces:
                    props = interfaces[CHARACTERISTIC]
                    characteristics.append({"path": str(object_path), "uuid": str(props["UUID"]).lower(),
                                            "service": str(props["Service"]),
                                            "flags": [str(f) for f in props["Flags"]]})
            emit(event="application", path=str(path), services=services, characteristics=characteristics)
            if refusal:
                err(Failed(refusal["error"], refusal["message"]))
                return
            self.applications[(sender, str(path))] = {c["uuid"]: c["path"] for c in characteristics}
            ok()

        def failed(error):
            emit(event="error", what="GetManagedObjects", message=str(error))
            err(Failed("org.bluez.Error.Failed", "No object manager found"))

        self.bus.call_async(sender, path, OM, "GetManagedObjects", "", (), read, failed)

    def register_advertisement(self, sender, path, ok, err):
        refusal = self.refusals.pop("advertisement", None)

        def read(props):
            emit(event="advertisement", path=str(path), props=plain(props))
            if refusal:
                err(Failed(refusal["error"], refusal["message"]))
                return
            self.advertisements[(sender, str(path))] = True
            ok()

        def failed(error):
            emit(event="error", what="GetAll", message=str(error))
            err(Failed("org.bluez.Error.Failed", "Failed to parse advertisement."))

        self.bus.call_async(sender, path, PROPS, "GetAll", "s", ("org.bluez.LEAdvertisement1",), read, failed)

    def connect_profile(self, path, uuid, ok, err):
        """Like bluetoothd: connects, hands our end of the link to the registered hands-free profile's
        NewConnection, and answers once that has been answered; the gateway script runs on the other end."""
        mode = self.profile_modes.get(path, "ok")
        emit(event="connect-profile", path=path, uuid=uuid, mode=mode)
        if mode == "fail":
            err(Failed("org.bluez.Error.Failed", "Page Timeout"))
            return
        if mode == "hang":
            self.hung.append((ok, err))
            return
        if HANDS_FREE not in self.profiles:
            err(Failed("org.bluez.Error.NotAvailable", "Operation currently not available"))
            return
        sender, profile = self.profiles[HANDS_FREE]
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        if self.gateway:
            self.gateway.close()
        self.gateway = Gateway(ours, dict(self.gateway_script))

        def refused(error):
            emit(event="error", what="NewConnection", message=str(error))
            err(Failed("org.bluez.Error.Failed", str(error)))

        self.bus.call_async(sender, profile, PROFILE, "NewConnection", "oha{sv}",
                            (dbus.ObjectPath(path), dbus.types.UnixFd(theirs), dbus.Dictionary({}, signature="sv")),
                            ok, refused)
        theirs.close()

    def characteristic(self, uuid):
        for (sender, _), characteristics in self.applications.items():
            if uuid in characteristics:
                return sender, characteristics[uuid]
        return None, None

    def command(self, line):
        c = json.loads(line)
        op = c["op"]
        if op == "adapter":
            roles = c.get("roles", ["gatt", "advertising"])
            props = {"Address": "00:1A:7D:DA:71:13", "Name": "fake", "Alias": "fake", "Powered": True,
                     "Discovering": False}
            props.update(c.get("props", {}))
            interfaces = {ADAPTER: {k: typed(k, v) for k, v in props.items()}}
            if "gatt" in roles:
                interfaces[GATT_MANAGER] = {}
            if "advertising" in roles:
                interfaces[ADV_MANAGER] = {}
            self.add(c.get("path", "/org/bluez/hci0"), interfaces)
        elif op == "device":
            props = {"Adapter": "/org/bluez/hci0", "Paired": False, "Connected": False,
                     "ServicesResolved": False, "UUIDs": []}
            props.update(c.get("props", {}))
            interfaces = {DEVICE: {k: typed(k, v) for k, v in props.items()}}
            if "battery" in c:
                interfaces[BATTERY] = {"Percentage": dbus.Byte(c["battery"])}
            self.add(c["path"], interfaces)
        elif op == "set":
            node = self.nodes[c["path"]]
            node.change(c["interface"], {k: typed(k, v) for k, v in c["props"].items()})
        elif op == "remove":
            self.remove(c["path"])
        elif op == "crowd":
            paths = []
            for index in range(c["count"]):
                path = "/org/bluez/hci0/crowd_%d" % index
                address = "10:00:00:%02X:%02X:%02X" % (index >> 16 & 0xFF, index >> 8 & 0xFF, index & 0xFF)
                props = {"Adapter": "/org/bluez/hci0", "Address": address, "Connected": False}
                props.update(c.get("props", {}))
                interfaces = {DEVICE: {k: typed(k, v) for k, v in props.items()}}
                self.nodes[path] = Node(self, path, interfaces)
                self.root.InterfacesAdded(dbus.ObjectPath(path), dict(interfaces, **{
                    "org.freedesktop.DBus.Introspectable": {}, PROPS: {}}))
                paths.append(path)
            if not c.get("keep", False):
                for path in paths:
                    self.nodes.pop(path).remove_from_connection()
                    self.root.InterfacesRemoved(dbus.ObjectPath(path), dbus.Array([DEVICE], signature="s"))
        elif op == "gatt":
            device = c["device"]
            service = device + "/service0010"
            self.add(service, {SERVICE: {"UUID": dbus.String(c["service"]), "Primary": dbus.Boolean(True),
                                         "Device": dbus.ObjectPath(device)}})
            for index, uuid in enumerate(c.get("characteristics", [])):
                self.add("%s/char%04x" % (service, 0x11 + index),
                         {CHARACTERISTIC: {"UUID": dbus.String(uuid), "Service": dbus.ObjectPath(service),
                                           "Flags": dbus.Array(["write"], signature="s")}})
        elif op == "connect":
            self.connect_modes[c["path"]] = c.get("mode", "ok")
        elif op == "answer-connects":
            hung, self.hung = self.hung, []
            for node, ok in hung:
                node.change(DEVICE, {"Connected": dbus.Boolean(True)})
                node.change(DEVICE, {"ServicesResolved": dbus.Boolean(True)})
                ok()
        elif op == "writes":
            self.write_mode = c.get("mode", "ok")
        elif op == "release":
            held, self.held = self.held, []
            for ok in held:
                ok()
        elif op == "deny":
            self.deny = True
        elif op == "refuse":
            self.refusals[c["what"]] = c
        elif op == "read":
            sender, path = self.characteristic(c.get("characteristic", TOKEN))
            options = {"offset": dbus.UInt16(c.get("offset", 0))}
            if "device" in c:
                options["device"] = dbus.ObjectPath(c["device"])
            self.bus.call_async(sender, path, CHARACTERISTIC, "ReadValue", "a{sv}", (options,),
                                lambda value: emit(event="read", value=bytes(value).hex()),
                                lambda error: emit(event="read-error", name=error.get_dbus_name()))
        elif op in ("write", "writes-batch"):
            items = c["items"] if op == "writes-batch" else [[c.get("characteristic", INBOX), c["value"]]]
            for uuid, value in items:
                sender, path = self.characteristic(uuid)
                options = {"device": dbus.ObjectPath(c["device"]), "offset": dbus.UInt16(0),
                           "type": dbus.String("request")}
                self.bus.call_async(sender, path, CHARACTERISTIC, "WriteValue", "aya{sv}",
                                    (dbus.ByteArray(bytes.fromhex(value)), options),
                                    lambda: emit(event="write-answer", ok=True),
                                    lambda error: emit(event="write-answer", ok=False,
                                                       name=error.get_dbus_name()))
        elif op == "flood":
            sender, path = self.characteristic(INBOX)
            options = {"device": dbus.ObjectPath(c["device"]), "offset": dbus.UInt16(0),
                       "type": dbus.String("request")}
            tally = {"ok": 0, "refused": {}, "left": c["count"]}

            def answered(name=None):
                if name is None:
                    tally["ok"] += 1
                else:
                    tally["refused"][name] = tally["refused"].get(name, 0) + 1
                tally["left"] -= 1
                if tally["left"] == 0:
                    emit(event="flood", ok=tally["ok"], refused=tally["refused"])

            for index in range(c["count"]):
                value = index.to_bytes(4, "big") + b"\x5a" * (c["size"] - 4)
                self.bus.call_async(sender, path, CHARACTERISTIC, "WriteValue", "aya{sv}",
                                    (dbus.ByteArray(value), options), lambda: answered(),
                                    lambda error: answered(error.get_dbus_name()))
        elif op == "own":
            self.name = dbus.service.BusName("org.bluez", self.bus)
        elif op == "other-profile":
            if c["held"]:
                self.profiles[HANDS_FREE] = (":another", "/another")
            elif self.profiles.get(HANDS_FREE) == (":another", "/another"):
                del self.profiles[HANDS_FREE]
        elif op == "profile-connect":
            self.profile_modes[c["path"]] = c.get("mode", "ok")
        elif op == "gateway":
            self.gateway_script = {k: v for k, v in c.items() if k != "op"}
        elif op == "gateway-send":
            self.gateway.send(c["text"], c.get("count", 1))
        elif op == "gateway-close":
            self.gateway.close()
        else:
            emit(event="error", what="command", message="unknown op " + op)


def main():
    DBusGMainLoop(set_as_default=True)
    bluez = Bluez(sys.argv[1], "--unowned" not in sys.argv[2:])
    loop = GLib.MainLoop()

    pending = b""

    def on_input(channel, condition):
        # Raw reads: a buffered reader could hold a second line that the watch would never be woken for.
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
                    bluez.command(line.decode())
                except Exception as error:  # the test sees what went wrong instead of a silent stand-in
                    emit(event="error", what="command", message=repr(error))
            emit(event="done")
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    emit(event="ready")
    loop.run()


if __name__ == "__main__":
    main()
