#!/usr/bin/python3
"""The event hub under load, in the test sandbox with a real Redis, a real
mosquitto and two webhook receivers:

1. latency of a call event published on Redis (session-channel) to an
   event-stream client and to an MQTT subscriber (p50, p99), at 20 events/s;
2. hallorn's CPU and RSS with 16 streams, MQTT and 2 webhooks while
   1,000 events/s arrive for DURATION seconds (60 by default), RSS sampled
   every 5 s;
3. RSS while the broker is unreachable and events keep coming
   (OFFLINE seconds, 120 by default).

Build with -DCMAKE_BUILD_TYPE=Release for figures.

    bench/events_bench.py [build-rel/bin]
"""
import json
import os
import pathlib
import socket
import statistics
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402

DURATION = int(os.environ.get("DURATION", "60"))
OFFLINE = int(os.environ.get("OFFLINE", "120"))
CONF = ("[system]\nmodel=X1\naccess_type=0\n[api]\nauth_enable=yes\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
RECEIVER = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


def call(sb, method, path, body=None, token=None):
    conn = sb.http(80)
    headers = {"Authorization": token} if token else {}
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return json.loads(data)


class Stream(threading.Thread):
    """An event-stream client: the receive time of each call event's
    "sent" stamp."""

    def __init__(self, sb, token):
        super().__init__(daemon=True)
        self.sock = sb.connect(80)
        self.sock.sendall(
            f"GET /api/get-events?types=call HTTP/1.1\r\nHost: x\r\n"
            f"Authorization: {token}\r\nAccept: text/event-stream\r\n\r\n"
            .encode())
        self.latencies = []
        self.count = 0
        self.stop = False

    def run(self):
        buf = b""
        self.sock.settimeout(1)
        while not self.stop:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            if not chunk:
                return
            now = time.time()
            buf += chunk
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                for line in block.split(b"\n"):
                    i = line.find(b'"sent":')
                    if i >= 0:
                        sent = float(line[i + 7:].split(b",")[0].split(b"}")[0])
                        self.latencies.append(now - sent)
                        self.count += 1


def rss_kb(sb, pid):
    for line in sb.read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(sb, pid):
    fields = sb.read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def publish_calls(redis, rate, seconds):
    """`rate` call events a second for `seconds`, each stamped."""
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        while n < due:
            redis.command("PUBLISH", "session-channel", json.dumps(
                {"type": "CALL_INCOMING", "peeruri": f"sip:{n}@pbx",
                 "sent": time.time()}))
            n += 1
        time.sleep(0.001)
    return n


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build" / "bin").resolve()
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.start_redis()
        sb.stub_device_scripts()
        sb.write("/etc/mosquitto.conf",
                 "listener 1883 127.0.0.1\nallow_anonymous true\n"
                 "max_queued_messages 100000\n")
        broker = sb.spawn(["mosquitto", "-c", "/etc/mosquitto.conf"],
                          name="mosquitto")
        sb.wait_port(1883, process=broker)
        for port in (9001, 9002):
            r = sb.spawn(["/usr/bin/python3", "-c", RECEIVER, str(port)],
                         name="receiver")
            sb.wait_port(port, process=r)
        sb.write("/etc/speaker.conf", CONF)
        svc = sb.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
        sb.wait_port(80, process=svc, timeout=30)
        token = call(sb, "POST", "/api/login",
                     {"username": "boss", "password": "pw"})["data"]["token"]
        call(sb, "POST", "/api/set-mqtt", {
            "enable": True, "host": "127.0.0.1", "topic_prefix": "bench"},
             token)
        while not call(sb, "GET", "/api/get-mqtt-status", token=token)[
                "data"]["connected"]:
            time.sleep(0.1)
        sub = sb.spawn(["sh", "-c", "exec mosquitto_sub -t bench/event/call "
                        "-F '%U %p' > /tmp/mqtt.txt"], name="sub")
        time.sleep(1)
        redis = sb.redis()

        # 1. Latency at a calm rate, one stream.
        stream = Stream(sb, token)
        stream.start()
        time.sleep(0.5)
        sent = publish_calls(redis, 20, 10)
        time.sleep(2)
        mqtt = []
        for line in sb.read("/tmp/mqtt.txt").splitlines():
            got, _, payload = line.partition(" ")
            mqtt.append(float(got) - json.loads(payload)["data"]["sent"])
        print(f"latency over {sent} call events at 20/s "
              f"(Redis PUBLISH to the client's receipt):")
        print(f"  event stream  p50 {pct(stream.latencies, 0.5):.2f} ms  "
              f"p99 {pct(stream.latencies, 0.99):.2f} ms  "
              f"({len(stream.latencies)} received)")
        print(f"  MQTT          p50 {pct(mqtt, 0.5):.2f} ms  "
              f"p99 {pct(mqtt, 0.99):.2f} ms  ({len(mqtt)} received)")
        stream.stop = True
        stream.join()
        stream.sock.close()
        sub.stop()
        # The server finds a client gone at its next write.
        publish_calls(redis, 10, 0.5)
        time.sleep(0.5)

        # 2. Load: 16 streams, MQTT, 2 webhooks, 1,000 events/s.
        call(sb, "POST", "/api/set-webhooks", {"targets": [
            {"url": f"http://127.0.0.1:{p}/", "allow_http": True,
             "secret": "s"} for p in (9001, 9002)]}, token)
        time.sleep(1)
        streams = [Stream(sb, token) for _ in range(16)]
        for s in streams:
            s.start()
        time.sleep(1)
        rss = [rss_kb(sb, svc.pid)]
        cpu0, t0 = cpu_seconds(sb, svc.pid), time.monotonic()
        done = []
        publisher = threading.Thread(
            target=lambda: done.append(publish_calls(redis, 1000, DURATION)))
        publisher.start()
        while publisher.is_alive():
            time.sleep(5)
            rss.append(rss_kb(sb, svc.pid))
        publisher.join()
        cpu = (cpu_seconds(sb, svc.pid) - cpu0) / (time.monotonic() - t0)
        time.sleep(2)
        mq = call(sb, "GET", "/api/get-mqtt-status", token=token)["data"]
        hooks = call(sb, "GET", "/api/get-webhooks-status", token=token)[
            "data"]
        print(f"load: {done[0]} events in {DURATION} s "
              f"({done[0] / DURATION:.0f}/s), 16 streams, MQTT, 2 webhooks")
        print(f"  hallorn CPU {cpu * 100:.1f} % of one core; RSS (kB, every "
              f"5 s) {rss}")
        print(f"  stream events received: min "
              f"{min(s.count for s in streams)}, max "
              f"{max(s.count for s in streams)}")
        print(f"  MQTT published {mq['published']}, lost {mq['lost']}; "
              "webhooks " + ", ".join(
                  f"delivered {h['delivered']} lost {h['lost']} dropped "
                  f"{h['dropped']}" for h in hooks))
        for s in streams:
            s.stop = True

        # 3. The broker away while events keep coming.
        broker.stop()
        rss = [rss_kb(sb, svc.pid)]
        t0 = time.monotonic()
        while time.monotonic() - t0 < OFFLINE:
            publish_calls(redis, 100, 10)
            rss.append(rss_kb(sb, svc.pid))
        mq = call(sb, "GET", "/api/get-mqtt-status", token=token)["data"]
        print(f"broker unreachable for {OFFLINE} s at 100 events/s: RSS (kB, "
              f"every 10 s) {rss}; MQTT lost {mq['lost']}, connected "
              f"{mq['connected']}, last error {mq['last_error']!r}")
        svc.stop()


if __name__ == "__main__":
    main()
