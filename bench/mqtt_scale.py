#!/usr/bin/python3
"""A site of loudspeakers reporting through one local mosquitto broker.

What it builds (as root; private namespaces of tests/integration/sandbox.py):

* the "site": a sandbox with a bridge br0 (10.77.0.1/16) and mosquitto on
  0.0.0.0:1883 (anonymous, no persistence, $SYS every second);
* N real devices (--real, 4 by default), each a sandbox of its own with its
  own Redis, /etc/speaker.conf (a registered SIP account, the broadcast
  channel on, relay and flasher allowed) and /etc/hallorn/mqtt.json (the
  broker at 10.77.0.1, commands and Home Assistant discovery on, the default
  prefix hallorn/<MAC>), joined to br0 by a veth pair and running the built
  hallorn;
* simulated publishers for the other devices (--devices, 200 in all), one
  asyncio process in the site with a minimal MQTT 3.1.1 client of this file:
  per device the CONNECT with its will, what a real device published when it
  connected, then the messages each event makes, all copied byte for byte
  (MAC swapped) from what the real devices were measured to publish.

Event profile (per device per hour; --speedup multiplies the rates):
6 calls (ringing, answered after 4 s, ended after 30 s of talk: the user
agent's session events and source announcements on the device's Redis, as
device/sim makes them), 4 volume changes (POST /api/set-volume), 4 relay and
4 flasher commands (GET /api/relay, /api/flasher, on and off in turn), all
at random times; and in the middle of the window one site-wide page: the
paging console's volume command, one multicast packet on the broadcast
channel that every real device hears at the same instant (the simulated ones
publish theirs as late after it as the real ones were measured to).

Measured on the broker's side by a subscriber to hallorn/#, homeassistant/#
and $SYS/broker/#: the topic layout, the messages and bytes each event kind
makes, messages per second per device (mean, and the busiest second of the
window), the broker's messages in and out, its CPU (utime+stime of
/proc/<pid>/stat over the window, % of one core), RSS and connections, the
page's spread at the subscriber and what of it went missing, retained
messages per device, and the machine's load (uptime).

    nice -n 19 /usr/bin/python3 bench/mqtt_scale.py [--bin build/bin]
        [--devices 200] [--real 4] [--window 90] [--speedup 1]

Beyond one broker (on paper, from this script's figures)
-------------------------------------------------------
Measured on a shared 2-core machine (load 1 to 12 from other work), 4 real
devices in each run, 90-s windows (60 s for the faster profile):

* the device publishes 15 messages when it connects (11 of them retained:
  availability, firmware, 3 registrations, the broadcast channel, 5
  discovery configurations; about 4 KB), then 2 to 5 messages an event of
  150-600 bytes (a call: 2 ringing, 2 answered, 5 ended; a volume change 3;
  a relay or flasher command 2; a page 1), QoS 0; 15 retained per device
  once every state has been reported;
* at the profile rate a device averages ~0.03 messages/s: 200 devices are
  ~5.6 PUBLISH/s (1.3 KB/s) at the broker, and mosquitto (single-threaded)
  used 0.17-0.20 % of one core and 12.1 MB RSS with 201 connections (50
  devices: 0.14 %, 9.6 MB); the busiest second is the page, one message per
  device at once, 200 messages within ~100 ms at the subscriber, none lost;
* the profile 60 times faster (a busy hour in a minute, 200 devices):
  217 PUBLISH/s in and out (46 KB/s), mosquitto 1.35 % of one core, RSS
  12.4 MB, nothing lost.

So one mosquitto carries such a site with room to spare: about 60 us of
broker CPU a message (received and delivered to one subscriber), ~15 KB of
memory a device (connection and retained state). Its limits come in this
order: a site-wide page to tens of thousands of devices (that many messages
in one burst, times the subscribers that take them all, on one core), the
memory and descriptors of the connections, and its single core for the
steady rate only far beyond that (thousands of messages/s).

When one machine is not enough, or the broker must not be a single point
of failure, a clustered broker (EMQX, VerneMQ) takes its place: the nodes
share retained messages, sessions and the routes of subscriptions, so a
device may connect to any node, through a DNS name or a TCP load balancer
in front of them. The device needs nothing else: it speaks plain MQTT 3.1.1
to one host and port (mqtt.json's `host`, `port`, optionally `tls` and a
user), its client id (hallorn-<MAC>) is unique on the site, its last will
is kept by the node that holds its connection, and as it publishes its
state and availability again on every connect, a node that fails loses
nothing the device does not restore. The topics partition by device
(hallorn/<MAC>/...), which suits per-device ACLs; consumers of everything
scale out with shared subscriptions on the broker side
($share/<group>/hallorn/+/event/#), which the devices never see. A site
split by building may instead run one mosquitto per building bridged to a
central broker (hallorn/# out, hallorn/+/command/# in): plain MQTT again.
"""
import argparse
import asyncio
import base64
import collections
import contextlib
import json
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402

SITE_ADDRESS = "10.77.0.1"
GROUP, GROUP_PORT = "239.255.100.1", 8301  # the broadcast channel, channel 1
PROFILE = {"call": 6, "volume": 4, "relay": 4, "flasher": 4}  # per hour
RING_S, TALK_S = 4, 30
CALL_STEPS = (("call_ringing", 0), ("call_answered", RING_S),
              ("call_ended", RING_S + TALK_S))
KINDS = ("call_ringing", "call_answered", "call_ended", "volume", "relay",
         "flasher", "page")
KEEPALIVE = 60  # the device's default
CONF = ("[system]\nmodel=X1\nfirmware=1.4.2\naccess_type=0\n"
        "[api]\nauth_enable=yes\nrelay_enable=yes\nflasher_enable=yes\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[account_info_1]\nenable=yes\nusername={user}\n"
        f"server={SITE_ADDRESS}\nport=5060\n"
        "[broadcast-channel]\nenable=yes\nchoose_channel=1\n")
VOLCTRL = ("[volume]\nvolume_in=3\nvolume_out=7\nsip_volume=50\n"
           "onvif_volume=40\nbroadcast_volume=30\n"
           "[priority]\nvalue={\"mebers\":[{\"priority\":3,\"name\":\"SIP\"},"
           "{\"priority\":1,\"name\":\"MULTICAST\"}]}\n")
MOSQUITTO_CONF = ("listener 1883 0.0.0.0\nallow_anonymous true\n"
                  "persistence false\nsys_interval 1\nmax_queued_messages "
                  "100000\n")


def mac_of(n: int) -> str:
    return f"02:77:00:00:{n >> 8:02x}:{n & 255:02x}"


# --------------------------------------------------------------------------
# A minimal MQTT 3.1.1 client (CONNECT, PUBLISH QoS 0/1, SUBSCRIBE, PINGREQ)


def _length(n: int) -> bytes:
    out = bytearray()
    while True:
        n, digit = n >> 7, n & 127
        out.append(digit | (128 if n else 0))
        if not n:
            return bytes(out)


def _string(b: bytes) -> bytes:
    return struct.pack("!H", len(b)) + b


def _packet(first: int, body: bytes) -> bytes:
    return bytes([first]) + _length(len(body)) + body


def publish_packet(topic: bytes, payload: bytes, qos: int, retain: bool,
                   packet_id: int = 1) -> bytes:
    body = _string(topic) + (struct.pack("!H", packet_id) if qos else b"")
    return _packet(0x30 | qos << 1 | int(retain), body + payload)


class Mqtt:
    """One connection; `on_message(topic, payload, qos, retain)`."""

    def __init__(self, on_message=None):
        self.on_message = on_message
        self.next_id = 0
        self.connack = None
        self.last_out = time.monotonic()

    async def connect(self, client_id: str, host="127.0.0.1", port=1883,
                      sock=None, will=None, keepalive=KEEPALIVE):
        if sock is not None:
            self.reader, self.writer = await asyncio.open_connection(sock=sock)
        else:
            self.reader, self.writer = await asyncio.open_connection(host,
                                                                     port)
        flags, tail = 0x02, b""  # clean session
        if will:
            topic, payload, qos, retain = will
            flags |= 0x04 | qos << 3 | (0x20 if retain else 0)
            tail = _string(topic.encode()) + _string(payload)
        self.write(_packet(0x10, _string(b"MQTT") + bytes([4, flags]) +
                           struct.pack("!H", keepalive) +
                           _string(client_id.encode()) + tail))
        self.connack = asyncio.get_running_loop().create_future()
        self.task = asyncio.create_task(self._read())
        await asyncio.wait_for(self.connack, 30)

    def write(self, data: bytes):
        self.writer.write(data)
        self.last_out = time.monotonic()

    def publish(self, topic: bytes, payload: bytes, qos=0, retain=False):
        self.next_id = self.next_id % 65535 + 1
        self.write(publish_packet(topic, payload, qos, retain, self.next_id))

    def subscribe(self, filters, qos=1):
        self.next_id = self.next_id % 65535 + 1
        body = struct.pack("!H", self.next_id) + b"".join(
            _string(f.encode()) + bytes([qos]) for f in filters)
        self.write(_packet(0x82, body))

    async def keep_alive(self, keepalive=KEEPALIVE):
        while True:
            await asyncio.sleep(1)
            if time.monotonic() - self.last_out >= keepalive:
                self.write(b"\xc0\x00")

    async def _read(self):
        r = self.reader
        while True:
            head = await r.readexactly(1)
            n, shift = 0, 0
            while True:
                b = (await r.readexactly(1))[0]
                n |= (b & 127) << shift
                shift += 7
                if b < 128:
                    break
            body = await r.readexactly(n)
            kind = head[0] >> 4
            if kind == 2 and not self.connack.done():  # CONNACK
                self.connack.set_result(body[1])
            elif kind == 3:  # PUBLISH
                qos, retain = head[0] >> 1 & 3, bool(head[0] & 1)
                tlen = struct.unpack("!H", body[:2])[0]
                topic = body[2:2 + tlen].decode(errors="replace")
                at = 2 + tlen
                if qos:
                    self.write(b"\x40\x02" + body[at:at + 2])  # PUBACK
                    at += 2
                if self.on_message:
                    self.on_message(topic, body[at:], qos, retain)

    def close(self):
        with contextlib.suppress(Exception):
            self.write(b"\xe0\x00")  # DISCONNECT
            self.writer.close()


# --------------------------------------------------------------------------
# The broker's side: one subscriber, every message with its time


def device_of(topic: str):
    """The MAC (no colons) a device topic belongs to, or None."""
    parts = topic.split("/")
    if parts[0] == "hallorn" and len(parts) > 2:
        return parts[1]
    if parts[0] == "homeassistant" and len(parts) > 2 and \
            parts[2].startswith("hallorn_"):
        return parts[2][len("hallorn_"):]
    return None


def layout(topic: str, mac: str) -> str:
    return topic.replace(mac, "<mac>")


class Subscriber(threading.Thread):
    """Subscribes from inside the site; `got` holds (time, topic, payload,
    qos, retain) of device messages, `sys` the latest $SYS values."""

    def __init__(self, site, filters=("hallorn/#", "homeassistant/#",
                                      "$SYS/broker/#")):
        super().__init__(daemon=True)
        self.site, self.filters = site, filters
        self.got, self.sys, self.sys_bytes = [], {}, 0
        self.ready = threading.Event()
        self.failed = None

    def on_message(self, topic, payload, qos, retain):
        if topic.startswith("$SYS/"):
            self.sys[topic] = payload.decode(errors="replace")
            self.sys_bytes += wire_bytes(topic, payload, qos)
        else:
            self.got.append((time.time(), topic, payload, qos, retain))

    def run(self):
        try:
            asyncio.run(self._main())
        except Exception as e:  # reported by the waiting side
            self.failed = e
            self.ready.set()

    async def _main(self):
        sock = self.site.connect(1883)
        sock.setblocking(False)
        m = Mqtt(self.on_message)
        await m.connect(f"bench-{id(self)}", sock=sock)
        m.subscribe(self.filters)
        self.loop, self.done = asyncio.get_running_loop(), asyncio.Event()
        self.ready.set()
        pings = asyncio.create_task(m.keep_alive())
        await self.done.wait()
        pings.cancel()
        m.close()

    def stop(self):
        self.loop.call_soon_threadsafe(self.done.set)
        self.join(5)

    def start_and_wait(self):
        self.start()
        self.ready.wait(30)
        if self.failed:
            raise self.failed
        return self


# --------------------------------------------------------------------------
# The simulated devices (run in the site by this file with --simulate)


async def simulate(spec_path: str):
    spec = json.loads(pathlib.Path(spec_path).read_text())
    real = spec["real_mac"].encode()
    templates = {k: [(t.encode(), base64.b64decode(p), q, r)
                     for t, p, q, r in v]
                 for k, v in spec["templates"].items()}
    devices = {}
    published = 0

    def send(n: int, kind: str):
        nonlocal published
        mac = spec["macs"][n].encode()
        for topic, payload, qos, retain in templates[kind]:
            devices[n].publish(topic.replace(real, mac),
                               payload.replace(real, mac), qos, retain)
            published += 1

    async def start(n: int):
        mac = spec["macs"][n]
        m = devices[n] = Mqtt()
        await m.connect(f"hallorn-{mac}", will=(
            f"hallorn/{mac}/availability", b"offline", 1, True))
        send(n, "connect")
        m.subscribe([f"hallorn/{mac}/command/+"], spec["qos"])
        asyncio.create_task(m.keep_alive())

    for first in range(0, len(spec["macs"]), 20):  # 20 connects at a time
        await asyncio.gather(*(start(n) for n in range(
            first, min(first + 20, len(spec["macs"])))))
    ready = pathlib.Path(spec["ready"])
    ready.write_text(json.dumps({"published": published}))
    go = pathlib.Path(spec["go"])
    while not go.exists():
        await asyncio.sleep(0.05)
    t0 = float(go.read_text())
    for at, n, kind in spec["schedule"]:  # in time order
        delay = t0 + at - time.time()
        if delay > 0:
            await asyncio.sleep(delay)
        send(n, kind)
    await asyncio.sleep(max(0.0, t0 + spec["window"] + 3 - time.time()))
    ready.write_text(json.dumps({"published": published}))
    await asyncio.sleep(3600)  # connected until the site ends


# --------------------------------------------------------------------------
# The real devices


def run(argv):
    subprocess.run([str(a) for a in argv], check=True, capture_output=True,
                   text=True)


def volume_packet(command: int, value: int, message_id: int) -> bytes:
    head = struct.pack(">HIBH4x", 0xAA55, message_id, command, value)
    crc = 0xFFFF
    for b in head:  # CRC-16/CCITT-FALSE
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return head + struct.pack(">HH", crc, 0x55AA)


class Device:
    """A real hallorn in a sandbox of its own on the site's bridge."""

    def __init__(self, stack, work, site, n, bin_dir):
        self.n, self.mac = n, mac_of(n)
        self.key = self.mac.replace(":", "")
        self.user = f"{1000 + n}"
        self.sb = stack.enter_context(sandbox_mod.Sandbox(
            pathlib.Path(work) / f"dev{n}", binds=[bin_dir]))
        peer = f"vd{n}"
        in_site = ["nsenter", f"--net=/proc/{site._proc.pid}/ns/net"]
        run([*in_site, "ip", "link", "add", peer, "type", "veth", "peer",
             "name", "eth0", "netns", self.sb._proc.pid])
        stack.callback(subprocess.run, [*in_site, "ip", "link", "del", peer],
                       capture_output=True)
        run([*in_site, "ip", "link", "set", peer, "master", "br0", "up"])
        for args in (["link", "set", "eth0", "address", self.mac],
                     ["addr", "add", f"10.77.1.{n}/16", "dev", "eth0"],
                     ["link", "set", "eth0", "up"],
                     # the broadcast channel is joined on the site's network
                     ["route", "replace", "224.0.0.0/4", "dev", "eth0"]):
            self.sb.run(["ip", *args], check=True)
        self.sb.start_redis()
        self.sb.stub_device_scripts()
        self.sb.write("/etc/speaker.conf", CONF.format(user=self.user))
        self.sb.write("/oem/etc/volctrl.conf", VOLCTRL)
        self.sb.write("/etc/hallorn/mqtt.json", json.dumps({
            "enable": True, "host": SITE_ADDRESS, "commands_enable": True,
            "discovery_enable": True}) + "\n", mode=0o600)
        self.sb.run(["chmod", "700", "/etc/hallorn"], check=True)
        self.redis = self.sb.redis()
        self.redis.command("SET", f"baresip-reg-status-{self.user}-"
                           f"{SITE_ADDRESS}", '{"status":"ok","Cause":""}')
        self.svc = self.sb.spawn([pathlib.Path(bin_dir) / "hallorn",
                                  "-configPath", "/etc/"])
        self.toggles = collections.Counter()
        self.token = None

    def ready(self):
        self.sb.wait_port(80, process=self.svc, timeout=60)
        self.token = self.http("POST", "/api/login",
                               {"username": "boss", "password": "pw"}
                               )["data"]["token"]

    def http(self, method, path, body=None):
        conn = self.sb.http(80)
        headers = {"Authorization": self.token} if self.token else {}
        conn.request(method, path, None if body is None else json.dumps(body),
                     headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return json.loads(data) if data else {}

    def call_state(self, status, session, source):
        key = f"baresip-call-status-{self.user}-{SITE_ADDRESS}"
        if status:
            self.redis.command("SET", key, json.dumps({"status": status}))
        else:
            self.redis.command("DEL", key)
        self.redis.command("PUBLISH", "session-channel", json.dumps({
            "type": session, "peeruri": f"sip:2001@{SITE_ADDRESS}",
            "peerdisplayname": "Reception", "direction": "incoming"}))
        if source:
            self.redis.command("PUBLISH", "volume-event-channel", json.dumps(
                {"name": "SIP", "action": source}))

    def act(self, kind: str):
        """One event of the profile, as the device meets it."""
        self.toggles[kind] += 1
        odd = self.toggles[kind] % 2 == 1
        if kind == "call_ringing":
            self.call_state("ringing", "CALL_INCOMING", None)
        elif kind == "call_answered":
            self.call_state("established", "CALL_ESTABLISHED", "on")
        elif kind == "call_ended":
            self.call_state(None, "CALL_CLOSED", "off")
        elif kind == "volume":
            self.http("POST", "/api/set-volume",
                      {"appVolume": {"sip_volume": 40 + self.toggles[kind] %
                                     5 * 10}})
        elif kind in ("relay", "flasher"):
            self.http("GET", f"/api/{kind}?action={'on' if odd else 'off'}")

    def cpu_seconds(self):
        fields = self.sb.read(f"/proc/{self.svc.pid}/stat").rsplit(")", 1)[
            1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def page(site):
    """The paging console's volume command, once, to the whole site."""
    site.send_multicast(GROUP, GROUP_PORT, volume_packet(
        5, 70, int(time.time() * 10) & 0xFFFFFFFF), interface=SITE_ADDRESS)


# --------------------------------------------------------------------------
# Measurement helpers


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"mqtt_scale: {what} not seen in {seconds} s")
        time.sleep(0.1)


def quiet(sub, macs, since, settle=0.8, longest=5.0):
    """Each device's messages from `since`, once they have all been quiet
    `settle` s (at least 1 s after `since`)."""
    start = time.time()
    while True:
        mine = [g for g in sub.got[:] if g[0] >= since and
                device_of(g[1]) in macs]
        now = time.time()
        last = mine[-1][0] if mine else since
        if now - start > longest or (now - since >= 1 and
                                     now - last >= settle):
            return {m: [g for g in mine if device_of(g[1]) == m]
                    for m in macs}
        time.sleep(0.1)


def retained_topics(site, wait=3):
    """The topics a newcomer gets retained messages of (a subscriber that
    was there when they were published sees no retain flag)."""
    fresh = Subscriber(site, ("hallorn/#", "homeassistant/#"))
    fresh.start_and_wait()
    time.sleep(wait)
    fresh.stop()
    return {g[1] for g in fresh.got[:] if g[4]}


def proc_stat(sb, pid):
    """(CPU seconds, RSS kB) of a process inside a sandbox."""
    fields = sb.read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = next(int(line.split()[1]) for line in
               sb.read(f"/proc/{pid}/status").splitlines()
               if line.startswith("VmRSS:"))
    return cpu, rss


def sys_value(sub, name) -> float:
    return float(sub.sys.get("$SYS/broker/" + name, "nan").split()[0])


def wire_bytes(topic: str, payload: bytes, qos: int) -> int:
    return len(publish_packet(topic.encode(), payload, qos, False))


def schedule(n_devices, window, speedup, rng):
    """(time, device, kind) in time order: the profile's random arrivals
    in the window and the page in its middle."""
    events = []
    for n in range(n_devices):
        for kind, per_hour in PROFILE.items():
            t = rng.expovariate(per_hour * speedup / 3600)
            while t < window:
                if kind == "call":
                    events += [(t + off, n, step) for step, off in CALL_STEPS
                               if t + off < window]
                else:
                    events.append((t, n, kind))
                t += rng.expovariate(per_hour * speedup / 3600)
    events += [(window / 2, n, "page") for n in range(n_devices)]
    return sorted(events)


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", type=pathlib.Path, default=ROOT / "build" / "bin")
    ap.add_argument("--devices", type=int, default=200)
    ap.add_argument("--real", type=int, default=4)
    ap.add_argument("--window", type=float, default=90)
    ap.add_argument("--speedup", type=float, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--simulate", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.simulate:
        asyncio.run(simulate(args.simulate))
        return
    why = sandbox_mod.unavailable_reason()
    if why:
        sys.exit(f"mqtt_scale: {why}")
    if not (args.bin / "hallorn").exists():
        sys.exit(f"mqtt_scale: no hallorn in {args.bin} (--bin)")
    if not 1 <= args.real <= args.devices:
        sys.exit("mqtt_scale: --real must be 1 to --devices")
    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as st:
        measure(args, pathlib.Path(work), st)


def measure(args, work, stack):
    uptime_before = subprocess.run(["uptime"], capture_output=True,
                                   text=True).stdout.strip()
    site = stack.enter_context(sandbox_mod.Sandbox(work / "site"))
    for a in (["link", "add", "br0", "type", "bridge", "mcast_snooping", "0"],
              ["addr", "add", f"{SITE_ADDRESS}/16", "dev", "br0"],
              ["link", "set", "br0", "up"]):
        site.run(["ip", *a], check=True)
    site.write("/etc/mosquitto-site.conf", MOSQUITTO_CONF)
    broker = site.spawn(["mosquitto", "-c", "/etc/mosquitto-site.conf"],
                        name="mosquitto")
    site.wait_port(1883, process=broker)
    sub = Subscriber(site).start_and_wait()

    # The real devices, and what each publishes when it connects.
    real = [Device(stack, work, site, n, args.bin) for n in range(args.real)]
    for d in real:
        d.ready()
    for d in real:
        wait_for(lambda: any(g[1] == f"hallorn/{d.key}/availability"
                             for g in sub.got[:]), 30, f"{d.mac} online")
    time.sleep(3)  # the first registration poll and discovery
    ref = real[0]
    templates = {"connect": [g for g in sub.got[:] if device_of(g[1]) ==
                             ref.key]}

    # Each event kind once on the real devices: the messages it makes.
    spread = {}
    for kind in KINDS:
        since = time.time()
        if kind == "page":
            page(site)
        else:
            for d in real:
                d.act(kind)
        got = quiet(sub, {d.key for d in real}, since)
        templates[kind] = got[ref.key]
        spread[kind] = {m: len(g) for m, g in got.items()}
    # When the page reaches the broker from a real device (the simulated
    # devices publish theirs as late).
    page_delay = sorted(g[0][0] - since for g in got.values() if g)[
        len(real) // 2]

    # Whether the device published each topic retained.
    kept = retained_topics(site)
    templates = {k: [(t, topic, p, q, topic in kept)
                     for t, topic, p, q, _ in v] for k, v in templates.items()}

    # The simulated devices, from the same messages.
    sims = args.devices - args.real
    macs = [mac_of(n).replace(":", "") for n in range(args.real,
                                                      args.devices)]
    rng = random.Random(args.seed)
    plan = schedule(args.devices, args.window, args.speedup, rng)
    spec = {"real_mac": ref.key, "macs": macs, "window": args.window,
            # the device's will is QoS 1; it subscribes at its own QoS
            "qos": max((g[3] for g in templates["connect"]), default=0),
            "ready": "/test/sim.ready", "go": "/test/sim.go",
            "templates": {k: [(g[1], base64.b64encode(g[2]).decode(), g[3],
                               g[4]) for g in v] for k, v in
                          templates.items()},
            "schedule": sorted((t + (page_delay if k == "page" else 0),
                                n - args.real, k) for t, n, k in plan
                               if n >= args.real)}
    site.write("/test/sim.json", json.dumps(spec))
    sim_proc = None
    if sims:
        sim_proc = site.spawn(["/usr/bin/python3", __file__, "--simulate",
                               "/test/sim.json"], name="simulated")
        ready = site.host_path("/test/sim.ready")
        deadline = time.monotonic() + 120
        while not ready.exists():
            if sim_proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("mqtt_scale: simulated devices failed:\n" +
                                 sim_proc.stderr()[-3000:])
            time.sleep(0.2)
    time.sleep(3)  # $SYS has seen every connection

    # The window.
    t0 = time.time() + 2
    site.write("/test/sim.go", repr(t0))
    while time.time() < t0:
        time.sleep(0.01)
    b_cpu0, b_rss0 = proc_stat(site, broker.pid)
    d_cpu0 = [d.cpu_seconds() for d in real]
    sys0 = {k: sys_value(sub, k) for k in (
        "bytes/received", "bytes/sent")}
    sys_bytes0 = sub.sys_bytes
    threads = []
    for d in real:
        mine = [(t, k) for t, n, k in plan if n == d.n and k != "page"]

        def drive(d=d, mine=mine):
            for at, kind in mine:
                time.sleep(max(0.0, t0 + at - time.time()))
                d.act(kind)
        threads.append(threading.Thread(target=drive, daemon=True))
    for t in threads:
        t.start()
    t_page = t0 + args.window / 2
    time.sleep(max(0.0, t_page - time.time()))
    page(site)
    time.sleep(max(0.0, t0 + args.window - time.time()))
    b_cpu1, b_rss1 = proc_stat(site, broker.pid)
    d_cpu = [d.cpu_seconds() - c for d, c in zip(real, d_cpu0)]
    sim_cpu = proc_stat(site, sim_proc.pid)[0] if sim_proc else 0
    time.sleep(1.5)  # $SYS's next report covers the window
    sys1 = {k: sys_value(sub, k) for k in sys0}
    sys_delivered = sub.sys_bytes - sys_bytes0
    connected = sys_value(sub, "clients/connected")
    for t in threads:
        t.join(5)
    uptime_after = subprocess.run(["uptime"], capture_output=True,
                                  text=True).stdout.strip()

    retained = collections.Counter(device_of(t) for t in retained_topics(
        site))
    sim_published = json.loads(site.host_path("/test/sim.ready").read_text()
                               )["published"] if sims else 0

    report(args, locals())  # what was measured, by name


def report(args, v):
    sub, templates, real = v["sub"], v["templates"], v["real"]
    t0, window = v["t0"], args.window
    real_keys = {d.key for d in real}
    lines = []
    say = lines.append
    say(f"# MQTT at the scale of a site: {args.devices} devices "
        f"({args.real} real hallorn, {args.devices - args.real} simulated), "
        f"one mosquitto")
    say(f"window {window:.0f} s, profile x{args.speedup:g} (per device per "
        f"hour: {PROFILE['call']} calls, {PROFILE['volume']} volume "
        f"changes, {PROFILE['relay']} relay and {PROFILE['flasher']} flasher "
        f"commands; one site-wide page at {window / 2:.0f} s)")
    say(f"machine before: {v['uptime_before']}")
    say(f"machine after:  {v['uptime_after']}")

    # Topic layout as the real devices publish it.
    seen = {}
    for t, topic, payload, qos, _ in sub.got[:]:
        mac = device_of(topic)
        if mac in real_keys:
            s = seen.setdefault(layout(topic, mac), [set(), set(), []])
            s[0].add(qos)
            s[1].add(topic in v["kept"])
            s[2].append(len(payload))
    say("\n## Topic layout (real devices; payload bytes min-max)")
    say("| topic | QoS | retained | payload bytes |")
    say("|---|---|---|---|")
    for topic in sorted(seen):
        q, r, sizes = seen[topic]
        say(f"| {topic} | {'/'.join(map(str, sorted(q)))} | "
            f"{'yes' if r == {True} else 'no' if r == {False} else 'both'} | "
            f"{min(sizes)}-{max(sizes)} |")

    say("\n## Messages per event kind (one real device)")
    say("| kind | messages | payload bytes | PUBLISH bytes | topics |")
    say("|---|---|---|---|---|")
    ref = real[0].key
    for kind in ("connect", *KINDS):
        msgs = templates[kind]
        say(f"| {kind} | {len(msgs)} | {sum(len(g[2]) for g in msgs)} | "
            f"{sum(wire_bytes(g[1], g[2], g[3]) for g in msgs)} | "
            + ", ".join(sorted({layout(g[1], ref).removeprefix(
                "hallorn/<mac>/") for g in msgs})) + " |")
    odd = {k: s for k, s in v["spread"].items()
           if len(set(s.values())) > 1}
    if odd:
        say(f"(the real devices differed in: {odd})")

    # Rates in the window.
    inside = [g for g in sub.got[:] if t0 <= g[0] < t0 + window and
              device_of(g[1]) is not None]
    n_real = sum(1 for g in inside if device_of(g[1]) in real_keys)
    per_dev = len(inside) / window / args.devices
    per_hour = {k: PROFILE.get(k.split("_")[0], 0) * args.speedup
                for k in KINDS if k != "page"}
    expected = sum(per_hour[k] * len(templates[k]) for k in per_hour) / 3600
    with_page = expected + len(templates["page"]) / window
    bins = collections.Counter(int(g[0] - t0) for g in inside)
    peak_s, peak = max(bins.items(), key=lambda kv: kv[1])
    say("\n## Rates in the window")
    say(f"- messages per device per second: mean {per_dev:.4f} (real "
        f"{n_real / window / args.real:.4f}, simulated "
        f"{(len(inside) - n_real) / window / max(1, v['sims']):.4f};"
        f" the profile's expectation {expected:.4f}, {with_page:.4f} with "
        "this window's page); busiest "
        f"second ({peak_s} s) {peak} messages = {peak / args.devices:.2f} "
        "per device")
    s0, s1 = v["sys0"], v["sys1"]
    span = window + 1.5  # $SYS was read 1.5 s after the window

    def rate(name, less=0):
        return (s1[name] - s0[name] - less) / span
    # mosquitto 2.0's $SYS counts of PUBLISH leave out retained ones: the
    # subscriber's count stands for them.
    say(f"- broker: PUBLISH in {len(inside) / window:.2f}/s, out "
        f"{len(inside) / window:.2f}/s (the one subscriber sees each device "
        f"message once); bytes in {rate('bytes/received'):.0f}/s, out "
        f"{rate('bytes/sent', v['sys_delivered']):.0f}/s (all packets, "
        "$SYS's own left out)")
    say("\n## Broker")
    cpu = (v["b_cpu1"] - v["b_cpu0"]) / window * 100
    say(f"- mosquitto CPU {cpu:.2f} % of one core over the window; RSS "
        f"{v['b_rss0']} kB at its start, {v['b_rss1']} kB at its end; "
        f"clients connected {v['connected']:.0f}")
    say(f"- real hallorn CPU over the window: " + ", ".join(
        f"{c / window * 100:.2f} %" for c in v["d_cpu"]) + "; simulator "
        f"process (all simulated devices) {v['sim_cpu']:.1f} CPU s in all")

    say("\n## The page (site-wide burst)")
    pages = [g for g in sub.got[:] if g[0] >= v["t_page"] - 0.5 and
             g[1].endswith("/event/broadcast_command") and
             b"FixedVolume" in g[2]]
    want = args.devices * len(templates["page"])
    if pages:
        def ms(group):
            return (group[-1][0] - group[0][0]) * 1000 if group else 0
        real_pages = [g for g in pages if device_of(g[1]) in real_keys]
        sim_pages = [g for g in pages if device_of(g[1]) not in real_keys]
        say(f"- {len(pages)} of {want} expected messages; first to last "
            f"{ms(pages):.0f} ms (real devices {ms(real_pages):.0f} ms, "
            f"simulated {ms(sim_pages):.0f} ms)")
        if real_pages:
            late = (real_pages[0][0] - v["t_page"]) * 1000
            say(f"- the real devices' first {late:.0f} ms after the packet "
                f"was sent (the simulated "
                f"ones publish {v['page_delay'] * 1000:.0f} ms after it, the "
                "real devices' delay measured before the window)")
        missing = args.devices - len({device_of(g[1]) for g in pages})
        say(f"- devices missing the page: {missing}")
    else:
        say(f"- no page message seen (expected {want})")
    sim_seen = sum(1 for g in sub.got[:] if device_of(g[1]) not in
                   real_keys and device_of(g[1]) is not None)
    if args.devices > args.real:
        say(f"- simulated messages published {v['sim_published']}, seen by "
            f"the subscriber {sim_seen}")

    say("\n## Retained messages")
    r = v["retained"]
    real_r = [r[k] for k in real_keys]
    sim_r = [c for k, c in r.items() if k not in real_keys]
    say(f"- per real device {real_r}; per simulated device "
        f"{min(sim_r, default=0)}-{max(sim_r, default=0)}; in all "
        f"{sum(r.values())}")
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
