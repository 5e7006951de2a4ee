#!/usr/bin/python3 -I
"""The simulated device's own processes, for hallorn on a developer's machine.

One process plays what the real loudspeaker runs beside hallorn:
  * the control process: takes the command envelopes hallorn pushes onto
    api-channel and carries them out on a model of the hardware (relay,
    flasher, tone and stream players, calls); the URL player fetches its
    URL, notes what it played (bytes, a WAV's length) in the event log and
    the state file, and the screen says so while it plays;
  * the SIP user agent: keeps the registration and call-state keys of the
    configured accounts, publishes call events on session-channel, writes
    the call records (/userdata/cdr.csv) and announces its audio on
    volume-event-channel;
  * the audio players: apply what volume-value-channel says;
  * the log writer: writelog-channel lines into /userdata/system.csv;
  * the serial screen: reads the frames hallorn writes to /dev/ttyS0 (a
    pseudo-terminal here) and draws what the screen would show into
    $SIM_HOME/screen.png.
The developer steers it with `device/sim` (an incoming call, a broadcast
packet, ...), which pushes onto sim-channel. State: $SIM_HOME/state/.
"""
import argparse
import csv
import datetime
import io
import json
import os
import pty
import sys
import threading
import time
import tty
import urllib.parse
import urllib.request
import wave

import redis

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import devscript  # noqa: E402  (state file, INI reader)
import screen as screen_mod  # noqa: E402

CDR = "/userdata/cdr.csv"
OPERATIONS = "/userdata/system.csv"
SIM_CHANNEL = "sim-channel"


def log(text: str):
    stamp = datetime.datetime.now().strftime("%H:%M:%S")
    sys.stderr.write(f"{stamp} devsim: {text}\n")
    sys.stderr.flush()


def append_csv(path: str, row):
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(row)
    with open(path, "a", encoding="utf-8") as f:
        f.write(out.getvalue())


class Device:
    def __init__(self, r: redis.Redis, screen):
        self.r = r
        self.screen = screen
        self.lock = threading.Lock()
        self.call = None  # the one call in progress
        self.timers = {}
        self.registered: set[str] = set()
        self.url_generation = 0  # the URL player's current command

    # -- hardware model (in the shared state file)

    def set_state(self, key, value):
        with devscript.state() as s:
            s[key] = value

    def timed(self, name, seconds, then):
        """Runs `then` after seconds, replacing an earlier timer of name."""
        old = self.timers.pop(name, None)
        if old:
            old.cancel()
        if seconds > 0:
            t = threading.Timer(seconds, then)
            t.daemon = True
            self.timers[name] = t
            t.start()

    def operation(self, category, op, detail):
        # The device's processes log through the log writer, as hallorn does.
        self.r.lpush("writelog-channel", f"{category},{op},{detail}")

    # -- api-channel

    def command(self, text: str):
        try:
            cmd = json.loads(text)
            kind, action = cmd["type"], cmd["action"]
            data = cmd.get("data") or {}
        except (ValueError, KeyError, TypeError):
            log(f"not a command: {text!r}")
            return
        log(f"command {text}")
        handler = getattr(self, "do_" + str(kind), None)
        if handler is None:
            log(f"unknown command type {kind!r}")
            return
        handler(action, data)

    def do_relay(self, action, data):
        duration = int(data.get("duration") or 0)
        on = action == "on"
        self.set_state("relay", {"state": "on" if on else "off",
                                 "duration": duration if on else 0})
        self.operation("Relay", "On" if on else "Off", f"Duration:{duration}")
        if on and duration > 0:
            self.timed("relay", duration, lambda: self.set_state(
                "relay", {"state": "off", "duration": 0}))
        else:
            self.timed("relay", 0, None)

    def do_flasher(self, action, data):
        duration = int(data.get("duration") or 0)
        self.set_state("flasher", {"state": action, "duration": duration})
        self.operation("Flasher", action.capitalize() or "None",
                       f"Duration:{duration}")
        if action != "off" and duration > 0:
            self.timed("flasher", duration, lambda: self.set_state(
                "flasher", {"state": "off", "duration": 0}))
        else:
            self.timed("flasher", 0, None)

    def do_player(self, action, data):
        if action == "stop":
            self.set_state("player", {"state": "stopped"})
            self.timed("player", 0, None)
            return
        repeat = int(data.get("repeat", -1))
        self.set_state("player", {"state": "playing", "file": data.get("file"),
                                  "repeat": repeat,
                                  "volume": data.get("volume")})
        self.operation("Player", "Play", data.get("file") or "")
        # A tone lasts about three seconds; "repeat" plays it again.
        if 0 <= repeat < 1000:
            self.timed("player", 3 * (repeat + 1), lambda: self.set_state(
                "player", {"state": "stopped"}))

    def do_urlplayer(self, action, data):
        # A later command ends whatever the one before it still fetches.
        with self.lock:
            self.url_generation += 1
            generation = self.url_generation
        if action == "stop":
            with devscript.state() as s:
                player = s.get("urlplayer") or {}
                if player.get("state") == "playing":
                    devscript.event(f"urlplayer stop {player.get('url')}")
                s["urlplayer"] = {**player, "state": "stopped"}
            self.timed("urlplayer", 0, None)
            self.screen.set_banner(None)
            return
        url = str(data.get("url") or "")
        duration = int(data.get("duration", -1))
        self.set_state("urlplayer", {"state": "playing", "url": url,
                                     "duration": duration,
                                     "volume": data.get("volume")})
        self.screen.set_banner(banner_for(url))
        threading.Thread(target=self.play_url,
                         args=(generation, url, duration),
                         daemon=True).start()

    def play_url(self, generation, url, duration):
        """Fetches what the URL player was told to play, as the player
        would, and plays it for its length: the WAV header's, else the
        command's duration, else until it is stopped."""
        try:
            data = fetch(url)
            error = None
        except (OSError, ValueError) as e:
            data, error = b"", str(e)
        seconds = wav_seconds(data) if not error else None
        with self.lock:
            if generation != self.url_generation:
                return  # stopped or replaced meanwhile
        with devscript.state() as s:
            player = s.get("urlplayer") or {}
            player.update(bytes=len(data), seconds=seconds)
            if error:
                player.update(state="stopped", error=error)
            s["urlplayer"] = player
        if error:
            devscript.event(f"urlplayer play {url}: fetch failed: {error}")
            self.screen.set_banner(None)
            return
        length = ("%.2f s" % seconds) if seconds is not None else "not a WAV"
        devscript.event(f"urlplayer play {url}: {len(data)} bytes, {length}")
        lasts = duration if duration > 0 else seconds
        if lasts:
            self.timed("urlplayer", lasts,
                       lambda: self.url_ended(generation, url))

    def url_ended(self, generation, url):
        with self.lock:
            if generation != self.url_generation:
                return
        with devscript.state() as s:
            s["urlplayer"] = {**(s.get("urlplayer") or {}),
                              "state": "stopped"}
        devscript.event(f"urlplayer finished {url}")
        self.screen.set_banner(None)

    def do_sipphone(self, action, data):
        if action == "call":
            self.outgoing(str(data.get("number", "")),
                          str(data.get("line", "")))
        elif action == "answer":
            self.answer()
        elif action == "hangup":
            self.hangup("local hangup")
        elif action in ("auloopstart", "auloopstop"):
            self.set_state("audio_loop", action == "auloopstart")
        else:
            log(f"unknown sipphone action {action!r}")

    # -- SIP user agent

    def accounts(self):
        """(user, realm) of the enabled accounts, master first."""
        conf = devscript.read_ini(os.path.join(devscript.CONF_DIR,
                                               "speaker.conf"))
        found = []
        for n in (1, 2, 3):
            a = conf.get(f"account_info_{n}", {})
            user, server = a.get("username", ""), a.get("server", "")
            if a.get("enable") in ("1", "yes") and user and server:
                found.append((user, a.get("domain") or server))
        return found

    def keep_registrations(self):
        accounts = self.accounts()
        keys = {f"baresip-reg-status-{u}-{r}" for u, r in accounts}
        for key in keys:
            self.r.set(key, json.dumps({"status": "ok", "Cause": ""}))
        for key in self.registered - keys:
            self.r.delete(key)
        self.registered = keys

    def call_status(self, status):
        if not self.call:
            return
        user, realm = self.call["account"]
        key = f"baresip-call-status-{user}-{realm}"
        if status == "idle":
            self.r.delete(key)
        else:
            self.r.set(key, json.dumps({"status": status}))

    def session_event(self, kind):
        c = self.call
        self.r.publish("session-channel", json.dumps({
            "type": kind, "peeruri": c["peeruri"],
            "peerdisplayname": c["name"], "direction": c["direction"]}))

    def start_call(self, direction, number, name, line):
        with self.lock:
            if self.call:
                log("a call is in progress; new call refused")
                return False
            accounts = self.accounts() or [("1000", "127.0.0.1")]
            index = int(line) - 1 if str(line).isdigit() else 0
            account = accounts[min(max(index, 0), len(accounts) - 1)]
            self.call = {"direction": direction, "number": number,
                         "name": name, "line": str(line or 1),
                         "account": account, "start": time.time(),
                         "answered": None,
                         "peeruri": f"sip:{number}@{account[1]}"}
        return True

    def incoming(self, number, name):
        if not self.start_call("incoming", number, name or number, 1):
            return
        self.call_status("ringing")
        self.set_state("call", self.public_call("ringing"))
        self.session_event("CALL_INCOMING")
        self.operation("Call", "Incoming", number)

    def outgoing(self, number, line):
        if not self.start_call("outgoing", number, number, line):
            return
        self.call_status("calling")
        self.set_state("call", self.public_call("calling"))
        self.session_event("CALL_OUTGOING")
        self.operation("Call", "Outgoing", number)
        # The far end answers after a second.
        self.timed("answer", 1, self.answer)

    def answer(self):
        with self.lock:
            if not self.call or self.call["answered"]:
                return
            self.call["answered"] = time.time()
        self.call_status("established")
        self.set_state("call", self.public_call("established"))
        self.session_event("CALL_ESTABLISHED")
        self.r.publish("volume-event-channel",
                       json.dumps({"name": "SIP", "action": "on"}))

    def hangup(self, reason):
        self.timed("answer", 0, None)
        with self.lock:
            c = self.call
        if not c:
            return
        self.session_event("CALL_CLOSED")
        self.call_status("idle")
        if c["answered"]:
            self.r.publish("volume-event-channel",
                           json.dumps({"name": "SIP", "action": "off"}))
        start = datetime.datetime.fromtimestamp(c["start"])
        duration = int(time.time() - c["answered"]) if c["answered"] else 0
        user = c["account"][0]
        caller, callee = ((c["number"], user) if c["direction"] == "incoming"
                          else (user, c["number"]))
        append_csv(CDR, [start.strftime("%Y-%m-%d"), start.strftime("%H:%M:%S"),
                         c["line"], caller, callee, duration, c["direction"],
                         "answered" if c["answered"] else "missed", reason])
        self.operation("Call", "Closed", f"{c['number']} {reason}")
        with self.lock:
            self.call = None
        self.set_state("call", None)

    def public_call(self, status):
        c = self.call
        return {"status": status, "direction": c["direction"],
                "number": c["number"], "name": c["name"], "line": c["line"]}

    # -- sim-channel: the developer's commands

    def sim_command(self, text):
        try:
            cmd = json.loads(text)
        except ValueError:
            return
        log(f"developer: {text}")
        what = cmd.get("cmd")
        if what == "call":
            self.incoming(str(cmd.get("number", "1001")),
                          str(cmd.get("name") or ""))
        elif what == "answer":
            self.answer()
        elif what == "hangup":
            self.hangup("remote hangup")
        elif what == "source":
            self.r.publish("volume-event-channel", json.dumps(
                {"name": cmd.get("name"), "action": cmd.get("action")}))


def fetch(url: str, limit: int = 64 << 20) -> bytes:
    """The body at an http:// URL. The service's URLs for the device's own
    player name the device by its loopback address; its control routes
    know the device by that name without a port, so that is the Host sent."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        raise ValueError(f"not an http URL: {url!r}")
    headers = {"Host": parts.hostname} if parts.hostname == "127.0.0.1" \
        else {}
    req = urllib.request.Request(url, headers=headers)
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(req, timeout=15) as reply:
        data = reply.read(limit + 1)
    if len(data) > limit:
        raise ValueError(f"more than {limit} bytes")
    return data


def wav_seconds(data: bytes):
    """The length of a WAV file from its header, or None for anything else."""
    try:
        with wave.open(io.BytesIO(data)) as w:
            return w.getnframes() / w.getframerate()
    except (wave.Error, EOFError, ZeroDivisionError):
        return None


def banner_for(url: str) -> str:
    if "/api/get-announcement-audio" in url:
        return "Announcement playing"
    return "Playing from URL"


def serve_lists(dev: Device, r: redis.Redis, stop: threading.Event):
    """api-channel, writelog-channel and sim-channel, oldest first (the
    service pushes onto the head)."""
    while not stop.is_set():
        try:
            got = r.brpop(["api-channel", "writelog-channel", SIM_CHANNEL],
                          timeout=1)
        except redis.RedisError as e:
            log(f"redis: {e}")
            time.sleep(1)
            continue
        if not got:
            continue
        name, value = got
        try:
            if name == "api-channel":
                dev.command(value)
            elif name == "writelog-channel":
                fields = value.split(",", 2)
                now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
                append_csv(OPERATIONS, [now, *fields, *[""] * (3 - len(fields))])
            else:
                dev.sim_command(value)
        except Exception as e:  # one bad message must not end the device
            log(f"{name}: {value!r}: {type(e).__name__}: {e}")


def serve_volumes(r: redis.Redis, stop: threading.Event):
    """The players apply the effective volumes hallorn publishes."""
    while not stop.is_set():
        try:
            sub = r.pubsub(ignore_subscribe_messages=True)
            sub.subscribe("volume-value-channel")
            while not stop.is_set():
                m = sub.get_message(timeout=1)
                if m and m["type"] == "message":
                    try:
                        volumes = json.loads(m["data"])
                    except ValueError:
                        continue
                    with devscript.state() as s:
                        s["volumes"] = volumes
        except redis.RedisError as e:
            log(f"redis: {e}")
            time.sleep(1)


def keep_registrations(dev: Device, stop: threading.Event):
    while not stop.is_set():
        try:
            dev.keep_registrations()
        except redis.RedisError as e:
            log(f"redis: {e}")
        stop.wait(2)


def open_screen_port(link: str) -> int:
    """A pseudo-terminal whose device end is `link`; returns the end the
    simulator reads. Raw mode, so frames pass byte for byte."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(name, link)
    # The device end stays open here too: the line keeps its raw settings
    # and reading never sees the end of the file between service runs.
    return master


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--redis-port", type=int, default=6379)
    ap.add_argument("--serial", default="/dev/ttyS0")
    ap.add_argument("--picture", default=os.path.join(devscript.HOME,
                                                      "screen.png"))
    args = ap.parse_args()
    r = redis.Redis(port=args.redis_port, decode_responses=True,
                    socket_timeout=5, socket_connect_timeout=5)
    for _ in range(100):
        try:
            r.ping()
            break
        except redis.RedisError:
            time.sleep(0.1)
    r.set("sim-home", devscript.HOME)
    port = open_screen_port(args.serial)
    scr = screen_mod.Screen(args.picture)
    dev = Device(r, scr)
    stop = threading.Event()
    threads = [
        threading.Thread(target=serve_lists, args=(dev, r, stop)),
        threading.Thread(target=serve_volumes, args=(r, stop)),
        threading.Thread(target=keep_registrations, args=(dev, stop)),
        threading.Thread(target=scr.read_port, args=(port, stop)),
    ]
    for t in threads:
        t.daemon = True
        t.start()
    log(f"ready: screen on {args.serial}, picture {args.picture}")
    with open(os.path.join(devscript.STATE_DIR, "devsim.ready"), "w"):
        pass
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        stop.set()


if __name__ == "__main__":
    main()
