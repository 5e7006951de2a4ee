"""The device on an MQTT broker: a real mosquitto in the sandbox, plain and
over TLS; events and retained state, availability and the last will,
reconnection after the broker restarts, commands only when switched on, and
Home Assistant discovery."""
import json
import signal
import subprocess
import time

import pytest

from test_auth import CONF, api_commands, login, request, start

HOST = "speaker.local"
PREFIX = "test/dev"


def broker(sandbox, port=1883, tls=None):
    """A broker on port; with tls also on 8883 over TLS."""
    conf = f"listener {port} 127.0.0.1\nallow_anonymous true\n"
    if tls:
        conf += (f"listener 8883 127.0.0.1\ncafile {tls}/ca.crt\n"
                 f"certfile {tls}/server.crt\nkeyfile {tls}/server.key\n")
    sandbox.write(f"/etc/mosquitto-{port}.conf", conf)
    proc = sandbox.spawn(["mosquitto", "-c", f"/etc/mosquitto-{port}.conf"],
                         name="mosquitto")
    sandbox.wait_port(port, process=proc, timeout=10)
    return proc


class Watcher:
    """mosquitto_sub on a topic filter; its lines "topic payload"."""

    def __init__(self, sandbox, topics=f"{PREFIX}/#", port=1883):
        self.sandbox = sandbox
        self.path = f"/tmp/watch-{time.monotonic_ns()}.txt"
        self.proc = sandbox.spawn(
            ["sh", "-c", f"exec mosquitto_sub -p {port} -v -t '{topics}' "
             f"> {self.path}"], name="watch")

    def lines(self):
        if not self.sandbox.exists(self.path):
            return []
        return self.sandbox.read(self.path).splitlines()

    def wait(self, topic, predicate=lambda payload: True, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines():
                t, _, payload = line.partition(" ")
                if t == topic and predicate(payload):
                    return payload
            assert time.monotonic() < deadline, (topic, self.lines()[-20:])
            time.sleep(0.1)

    def stop(self):
        self.proc.stop()


def call(sandbox, token, path, body=None):
    method = "POST" if body is not None else "GET"
    status, text = request(sandbox, method, path,
                           None if body is None else json.dumps(body),
                           token=token, host=HOST)
    return status, json.loads(text)


def status(sandbox, token):
    code, reply = call(sandbox, token, "/api/get-mqtt-status")
    assert code == 200
    return reply["data"]


def wait_status(sandbox, token, **want):
    deadline = time.monotonic() + 20
    while True:
        s = status(sandbox, token)
        if all(s[k] == v for k, v in want.items()):
            return s
        assert time.monotonic() < deadline, s
        time.sleep(0.1)


def test_events_state_will_reconnect_and_commands(sandbox, bin_dir):
    sandbox.start_redis()
    mosquitto = broker(sandbox)
    svc = start(sandbox, bin_dir, conf=CONF.replace(
        "relay_enable=yes\n", "relay_enable=yes\nplayer_enable=yes\n") +
        "[system]\nfirmware=1.2.3\n")
    admin = login(sandbox, "boss", "pw")
    code, reply = call(sandbox, admin, "/api/get-mqtt")
    assert reply["data"]["enable"] is False and reply["data"]["port"] == 1883
    for body, message in (({"enable": True}, "host required"),
                          ({"qos": 2}, "invalid qos"),
                          ({"topic_prefix": "a/#"}, "invalid topic_prefix"),
                          ({"port": 0}, "invalid port"),
                          ({"ca_file": "/nope"}, "ca_file not readable")):
        assert call(sandbox, admin, "/api/set-mqtt", body) == (
            400, {"message": message, "status": "bad request"})

    watch = Watcher(sandbox)
    assert call(sandbox, admin, "/api/set-mqtt", {
        "enable": True, "host": "127.0.0.1", "topic_prefix": PREFIX,
        "qos": 1, "keepalive": 5, "password": "broker-secret"})[0] == 200
    # A partial body changes only what it holds; the password never leaves
    # the device, not even for an administrator.
    stored = call(sandbox, admin, "/api/get-mqtt")[1]["data"]
    assert stored["qos"] == 1
    assert (stored["password"], stored["password_set"]) == ("", True)
    watch.wait(f"{PREFIX}/availability", lambda p: p == "online")
    watch.wait(f"{PREFIX}/state/firmware",
               lambda p: json.loads(p) == {"version": "1.2.3"})
    watch.wait(f"{PREFIX}/state/registration_1",
               lambda p: json.loads(p)["status"] == "disable")
    assert wait_status(sandbox, admin, connected=True)["topic_prefix"] == \
        PREFIX

    assert call(sandbox, admin, "/api/relay?action=on")[0] == 200
    event = json.loads(watch.wait(f"{PREFIX}/event/command"))
    assert event["data"]["type"] == "relay" and event["data"]["user"] == "boss"
    watch.wait(f"{PREFIX}/state/relay",
               lambda p: json.loads(p)["action"] == "on")
    # Viewers see the settings without the password.
    assert call(sandbox, admin, "/api/set-user", {
        "name": "v", "role": "viewer", "password": "v"})[0] == 200
    assert call(sandbox, login(sandbox, "v", "v"), "/api/get-mqtt")[1][
        "data"]["password"] == ""
    assert "broker-secret" in sandbox.read("/etc/hallorn/mqtt.json")

    # Commands only when switched on; each gets its result.
    pub = ["mosquitto_pub", "-p", "1883", "-t", f"{PREFIX}/command/relay",
           "-m", '{"action":"off"}']
    before = len(api_commands(sandbox))
    sandbox.run(pub, check=True)
    time.sleep(1)  # nothing is to happen: give it the time it would take
    assert not [l for l in watch.lines() if "/result" in l]
    assert len(api_commands(sandbox)) == before
    assert call(sandbox, admin, "/api/set-mqtt",
                {"commands_enable": True})[0] == 200
    wait_status(sandbox, admin, connected=True, connects=2)
    sandbox.run(pub, check=True)
    assert json.loads(watch.wait(f"{PREFIX}/command/relay/result")) == {
        "status": 200}
    assert json.loads(api_commands(sandbox)[-1])["action"] == "off"
    # In the audit log as the broker's request.
    deadline = time.monotonic() + 10
    while "request,mqtt,operator,mqtt,GET,/api/relay,200" not in (
            sandbox.read("/userdata/hallorn/audit.csv")):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    # Spoken through the same code as the API.
    sandbox.run(["mosquitto_pub", "-p", "1883", "-t",
                 f"{PREFIX}/command/announce", "-m",
                 '{"text":"Hello from the broker.","language":"en"}'],
                check=True)
    assert json.loads(watch.wait(f"{PREFIX}/command/announce/result")) == {
        "data": {"id": 1}, "status": "success"}
    deadline = time.monotonic() + 20
    while json.loads(api_commands(sandbox)[-1])["type"] != "urlplayer":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    sandbox.run(["mosquitto_pub", "-p", "1883", "-t",
                 f"{PREFIX}/command/reboot", "-m", "{}"], check=True)
    assert "unknown command" in watch.wait(f"{PREFIX}/command/reboot/result")

    # The broker restarts (losing its retained messages): the device
    # reconnects and publishes its state again.
    watch.stop()
    mosquitto.stop()
    wait_status(sandbox, admin, connected=False)
    mosquitto = broker(sandbox)
    watch = Watcher(sandbox)
    wait_status(sandbox, admin, connected=True, connects=3)
    watch.wait(f"{PREFIX}/state/relay",
               lambda p: json.loads(p)["action"] == "off")
    watch.wait(f"{PREFIX}/availability", lambda p: p == "online")

    # A dead device: the broker says offline for it.
    svc.signal(signal.SIGKILL)
    svc.wait()
    watch.wait(f"{PREFIX}/availability", lambda p: p == "offline")
    assert "broker-secret" not in sandbox.read("/etc/hallorn/mqtt.json") or \
        sandbox.run(["stat", "-c", "%a", "/etc/hallorn/mqtt.json"]
                    ).stdout.strip() == "600"


def test_discovery_and_tls(sandbox, bin_dir):
    tls = "/etc/broker-tls"
    sandbox.run(["mkdir", "-p", tls], check=True)
    for args in (
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{tls}/ca.key",
             "-out", f"{tls}/ca.crt", "-days", "2", "-subj", "/CN=Test CA"],
            ["openssl", "req", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             f"{tls}/server.key", "-out", f"{tls}/server.csr", "-subj",
             "/CN=localhost"],
            ["sh", "-c", f"printf 'subjectAltName=DNS:localhost,IP:127.0.0.1'"
             f" > {tls}/ext"],
            ["openssl", "x509", "-req", "-in", f"{tls}/server.csr", "-CA",
             f"{tls}/ca.crt", "-CAkey", f"{tls}/ca.key", "-CAcreateserial",
             "-out", f"{tls}/server.crt", "-days", "2", "-extfile",
             f"{tls}/ext"]):
        sandbox.run(args, check=True)
    sandbox.run(["chmod", "644", f"{tls}/server.key"], check=True)
    broker(sandbox, 1883, tls=tls)
    svc = start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    watch = Watcher(sandbox, "homeassistant/#")
    events = Watcher(sandbox, f"{PREFIX}/#")
    # A certificate the device cannot verify: no connection.
    assert call(sandbox, admin, "/api/set-mqtt", {
        "enable": True, "host": "127.0.0.1", "port": 8883, "tls": True,
        "topic_prefix": PREFIX})[0] == 200
    deadline = time.monotonic() + 10
    while not (s := status(sandbox, admin))["last_error"]:
        assert time.monotonic() < deadline, s
        time.sleep(0.1)
    assert s["connected"] is False and s["connects"] == 0, s
    # With the test CA it connects, and discovery describes the device.
    assert call(sandbox, admin, "/api/set-mqtt", {
        "ca_file": f"{tls}/ca.crt", "discovery_enable": True})[0] == 200
    wait_status(sandbox, admin, connected=True)
    events.wait(f"{PREFIX}/availability", lambda p: p == "online")
    configs = {}
    deadline = time.monotonic() + 10
    while len(configs) < 6:
        for line in watch.lines():
            topic, _, payload = line.partition(" ")
            configs[topic] = json.loads(payload)
        assert time.monotonic() < deadline, configs
        time.sleep(0.1)
    relay = next(v for k, v in configs.items()
                 if k.startswith("homeassistant/switch/") and
                 k.endswith("/relay/config"))
    assert relay["command_topic"] == f"{PREFIX}/command/relay"
    assert relay["state_topic"] == f"{PREFIX}/state/relay"
    assert relay["availability_topic"] == f"{PREFIX}/availability"
    announce = next(v for k, v in configs.items()
                    if k.startswith("homeassistant/text/"))
    assert announce["command_topic"] == f"{PREFIX}/command/announce"
    assert "state_topic" not in announce
    assert {c["device"]["identifiers"][0] for c in configs.values()} == \
        {relay["device"]["identifiers"][0]}
    svc.stop()
    events.wait(f"{PREFIX}/availability", lambda p: p == "offline")
