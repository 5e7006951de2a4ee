"""The event hub over HTTP, against the running service in the sandbox: the
JSON page of the ring, Server-Sent Event streams (live, resumed, after a
restart of the service, filtered), and the cap on open streams."""
import json
import socket
import time

import jsonschema

import api_description

from test_auth import CONF, login, request, start
from test_volume_api import wait_subscribed

HOST = "speaker.local"


def relay(sandbox, token, action):
    status, body = request(sandbox, "GET", f"/api/relay?action={action}",
                           token=token, host=HOST)
    assert status == 200, body


def page(sandbox, token, query=""):
    status, body = request(sandbox, "GET", "/api/get-events" + query,
                           token=token, host=HOST)
    assert status == 200, body
    return json.loads(body)["data"]


class Stream:
    """An event stream read from a raw socket (chunked HTTP/1.1)."""

    def __init__(self, sandbox, token, query="", last_id=None):
        self.sock = sandbox.connect(80)
        extra = f"Last-Event-ID: {last_id}\r\n" if last_id else ""
        self.sock.sendall(
            f"GET /api/get-events{query} HTTP/1.1\r\nHost: {HOST}\r\n"
            f"Authorization: {token}\r\nAccept: text/event-stream\r\n"
            f"{extra}\r\n".encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            self.raw += self.sock.recv(65536)
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        self.head = head.decode().split("\r\n")
        self.text = ""

    def status(self):
        return int(self.head[0].split()[1])

    def header(self, name):
        for line in self.head[1:]:
            k, _, v = line.partition(": ")
            if k.lower() == name.lower():
                return v
        return None

    def _dechunk(self):
        while True:
            size_end = self.raw.find(b"\r\n")
            if size_end < 0:
                return
            size = int(self.raw[:size_end], 16)
            if len(self.raw) < size_end + 2 + size + 2:
                return
            self.text += self.raw[size_end + 2:size_end + 2 + size].decode()
            self.raw = self.raw[size_end + 2 + size + 2:]

    def events(self, count, timeout=10):
        """The first `count` events of the stream: (id, type, data)."""
        deadline = time.monotonic() + timeout
        while True:
            self._dechunk()
            blocks = [b for b in self.text.split("\n\n")[:-1]
                      if not b.startswith((":", "retry:"))]
            if len(blocks) >= count:
                out = []
                for block in blocks[:count]:
                    fields = dict(line.split(": ", 1)
                                  for line in block.split("\n"))
                    out.append((fields.get("id"), fields["event"],
                                json.loads(fields["data"])))
                return out
            assert time.monotonic() < deadline, self.text
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            assert chunk, "stream closed: " + self.text
            self.raw += chunk

    def wait_text(self, part, timeout):
        """Reads until the stream's text holds `part`."""
        deadline = time.monotonic() + timeout
        while True:
            self._dechunk()
            if part in self.text:
                return
            assert time.monotonic() < deadline, self.text
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            assert chunk, "stream closed: " + self.text
            self.raw += chunk

    def close(self):
        self.sock.close()


def test_page_stream_resume_and_filter(sandbox, bin_dir):
    sandbox.start_redis()
    start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    assert request(sandbox, "GET", "/api/get-events")[0] == 401

    relay(sandbox, admin, "on")
    data = page(sandbox, admin)
    assert len(data["boot_id"]) == 16 and data["gap"] is False
    command = [e for e in data["events"] if e["type"] == "command"]
    assert command[-1]["data"] == {"type": "relay", "action": "on",
                                   "data": {"duration": 0}, "user": "boss"}
    assert command[-1]["id"] == data["last_id"]
    assert command[-1]["boot_id"] == data["boot_id"]
    assert command[-1]["time"].endswith("Z")

    stream = Stream(sandbox, admin, "?types=command")
    assert stream.status() == 200
    assert stream.header("Content-Type") == "text/event-stream"
    relay(sandbox, admin, "off")
    relay(sandbox, admin, "on")
    (first_id, kind, event), (second_id, _, second) = stream.events(2)
    assert kind == "command" and event["data"]["action"] == "off"
    assert first_id == f"{data['boot_id']}-{event['id']}"
    assert second["id"] > event["id"]
    stream.close()

    # Resumed after the first: the second from the ring, then live ones.
    resumed = Stream(sandbox, admin, "?types=command", last_id=first_id)
    assert resumed.events(1)[0][2]["id"] == second["id"]
    relay(sandbox, admin, "off")
    assert resumed.events(2)[1][2]["data"]["action"] == "off"
    resumed.close()
    # An id of an earlier run: a gap first, then what this run holds.
    other = Stream(sandbox, admin, "?types=command",
                   last_id="0123456789abcdef-2")
    events = other.events(2)
    assert events[0][1] == "gap" and events[1][1] == "command"
    other.close()

    data = page(sandbox, admin, f"?types=command&after={event['id']}&limit=1")
    assert [e["id"] for e in data["events"]] == [second["id"]]
    assert request(sandbox, "GET", "/api/get-events?after=x", token=admin,
                   host=HOST)[0] == 400


def test_at_most_16_streams(sandbox, bin_dir):
    sandbox.start_redis()
    start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    streams = [Stream(sandbox, admin) for _ in range(16)]
    assert all(s.status() == 200 for s in streams)
    refused = Stream(sandbox, admin)
    assert refused.status() == 503 and refused.header("Retry-After") == "5"
    refused.close()
    # A client that left frees its place once the stream writes to it.
    streams.pop().close()
    relay(sandbox, admin, "on")
    deadline = time.monotonic() + 10
    while True:
        again = Stream(sandbox, admin)
        if again.status() == 200:
            break
        again.close()
        assert time.monotonic() < deadline
        relay(sandbox, admin, "off")
        time.sleep(0.1)
    # Every open stream heard the command.
    for s in streams:
        assert s.events(1)[0][2]["data"]["type"] == "relay"


def wait_event(sandbox, token, kind, match, after=0, timeout=10):
    """The first event of `kind` after `after` whose data has `match`."""
    deadline = time.monotonic() + timeout
    while True:
        for e in page(sandbox, token, f"?types={kind}&after={after}")[
                "events"]:
            if all(e["data"].get(k) == v for k, v in match.items()):
                return e
        assert time.monotonic() < deadline, (kind, match)
        time.sleep(0.1)


def test_calls_registration_volumes_and_the_broadcast_channel(sandbox,
                                                             bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.write("/oem/etc/volctrl.conf",
                  '[priority]\nvalue={"mebers":[{"priority":1,"name":"SIP"},'
                  '{"priority":2,"name":"MULTICAST"}]}\n')
    start(sandbox, bin_dir, conf=CONF + "[account_info_1]\nusername=100\n"
          "server=pbx\nport=5060\n")
    admin = login(sandbox, "boss", "pw")
    # The state at start, then each change.
    wait_event(sandbox, admin, "registration",
               {"account": 1, "status": "unregister"})
    wait_event(sandbox, admin, "registration",
               {"account": 2, "status": "disable"})
    sandbox.redis_cli("SET", "baresip-reg-status-100-pbx",
                      '{"status":"ok","Cause":""}')
    e = wait_event(sandbox, admin, "registration",
                   {"account": 1, "status": "ok"})
    assert e["data"] == {"account": 1, "sip_address": "100@pbx:5060",
                         "status": "ok", "cause": ""}
    wait_event(sandbox, admin, "broadcast_channel",
               {"active": False, "status": "offline"})

    call = {"type": "CALL_INCOMING", "peeruri": "sip:200@pbx",
            "peerdisplayname": "Reception", "direction": "incoming"}
    wait_subscribed(sandbox, "session-channel")
    sandbox.redis_cli("PUBLISH", "session-channel", json.dumps(call))
    assert wait_event(sandbox, admin, "call", {})["data"] == call

    # Two sources at once: the arbitration publishes their volumes.
    wait_subscribed(sandbox, "volume-event-channel")
    for name in ("SIP", "MULTICAST"):
        sandbox.redis_cli("PUBLISH", "volume-event-channel",
                          json.dumps({"name": name, "action": "on"}))
    e = wait_event(sandbox, admin, "volume", {"multicast_9_volume": 0})
    assert "sip_volume" in e["data"] and len(e["data"]) == 10
    assert request(sandbox, "GET", "/api/relay-check", token=admin)[0] == 200
    assert wait_event(sandbox, admin, "self_test", {})["data"] == {
        "action": "relay", "ok": True, "user": "boss"}

    assert request(sandbox, "POST", "/api/login",
                   '{"username":"boss","password":"wrong"}')[0] == 401
    assert wait_event(sandbox, admin, "login_failed", {})["data"] == {
        "user": "boss", "address": "127.0.0.1"}
    assert request(sandbox, "POST", "/api/set-language", '{"language":"en"}',
                   token=admin)[0] == 200
    assert wait_event(sandbox, admin, "settings_saved", {})["data"] == {
        "area": "set-language", "user": "boss"}

    # Every event seen is described, and its data matches its schema.
    doc = api_description.load()
    schemas = {"$defs": doc["components"]["schemas"]}
    events = page(sandbox, admin, "?limit=1000")["events"]
    assert {e["type"] for e in events} >= {"registration", "call", "volume",
                                           "broadcast_channel", "self_test"}
    for e in events:
        schema = doc["x-event-types"][e["type"]]
        jsonschema.validate(e["data"], {**schemas, "$ref": schema["$ref"]
                                        .replace("#/components/schemas/",
                                                 "#/$defs/")})


def test_a_quiet_stream_hears_a_comment_every_15_seconds(sandbox, bin_dir):
    """Proxies and clients that drop idle connections keep a quiet stream:
    a comment line 15 s after the last thing written, and no sooner."""
    start(sandbox, bin_dir, CONF)
    token = login(sandbox, "boss", "pw")
    stream = Stream(sandbox, token, "?types=test")
    stream.wait_text("retry: 3000\n\n", 5)
    opened = time.monotonic()
    stream.wait_text(": keep-alive\n\n", 25)
    quiet = time.monotonic() - opened
    assert 14 <= quiet, quiet
    assert stream.text == "retry: 3000\n\n: keep-alive\n\n"
    stream.close()
