"""Webhooks against a local receiver in the sandbox: the signed body, the
event types a target asked for, retries and giving up, and refusals."""
import hashlib
import hmac
import json
import time

from test_auth import CONF, login, request, start

HOST = "speaker.local"
RECEIVER = r"""
import http.server, json, sys
log, status = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path,
                "signature": self.headers.get("X-Hallorn-Signature"),
                "event": self.headers.get("X-Hallorn-Event"),
                "type": self.headers.get("Content-Type"),
                "body": body.decode()}) + "\n")
        code = int(open(status).read())
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 9000), H).serve_forever()
"""


def call(sandbox, token, path, body=None):
    method = "POST" if body is not None else "GET"
    status, text = request(sandbox, method, path,
                           None if body is None else json.dumps(body),
                           token=token, host=HOST)
    return status, json.loads(text)


def received(sandbox, count, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        text = sandbox.read("/tmp/hooks.log") if sandbox.exists(
            "/tmp/hooks.log") else ""
        lines = [json.loads(l) for l in text.splitlines()]
        if len(lines) >= count:
            return lines
        assert time.monotonic() < deadline, lines
        time.sleep(0.1)


def hook_status(sandbox, token, want, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        s = call(sandbox, token, "/api/get-webhooks-status")[1]["data"][0]
        if all(s[k] == v for k, v in want.items()):
            return s
        assert time.monotonic() < deadline, s
        time.sleep(0.1)


def test_signed_deliveries_retries_and_refusals(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.write("/tmp/hook-status", "200")
    receiver = sandbox.spawn(["/usr/bin/python3", "-c", RECEIVER,
                              "/tmp/hooks.log", "/tmp/hook-status"],
                             name="receiver")
    sandbox.wait_port(9000, process=receiver)
    start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    for settings, message in (
            ({"targets": [{"url": "http://127.0.0.1:9000/"}]},
             "http not allowed"),
            ({"targets": [{"url": "ftp://x/"}]}, "invalid url"),
            ({"targets": [{"url": "https://x/"}] * 9}, "too many targets"),
            ({"retry_seconds": 0}, "invalid retry_seconds")):
        assert call(sandbox, admin, "/api/set-webhooks", settings) == (
            400, {"message": message, "status": "bad request"})
    assert call(sandbox, admin, "/api/set-webhooks", {
        "retry_seconds": 1,
        "targets": [{"url": "http://127.0.0.1:9000/hook", "allow_http": True,
                     "secret": "s3cret", "types": ["test", "command"]}]
    })[0] == 200
    # The secret never leaves the device; whether one is set does.
    listed = call(sandbox, admin, "/api/get-webhooks")[1]["data"]["targets"]
    assert (listed[0]["secret"], listed[0]["secret_set"]) == ("", True)

    assert call(sandbox, admin, "/api/send-test-event", {})[0] == 200
    first = received(sandbox, 1)[0]
    assert first["path"] == "/hook" and first["event"] == "test"
    assert first["type"] == "application/json"
    body = json.loads(first["body"])
    assert body["type"] == "test" and body["data"] == {"user": "boss"}
    assert first["signature"] == "sha256=" + hmac.new(
        b"s3cret", first["body"].encode(), hashlib.sha256).hexdigest()
    hook_status(sandbox, admin, {"delivered": 1, "last_status": 200})

    # A failing receiver: the same event again, 3 retries, then dropped;
    # the next event goes through when the receiver is back.
    sandbox.write("/tmp/hook-status", "500")
    assert call(sandbox, admin, "/api/send-test-event", {})[0] == 200
    tries = received(sandbox, 5)[1:]
    assert len({t["body"] for t in tries}) == 1
    hook_status(sandbox, admin, {"dropped": 1, "last_status": 500,
                                 "waiting": 0})
    sandbox.write("/tmp/hook-status", "204")
    assert request(sandbox, "GET", "/api/relay-check", token=admin)[0] == 200
    assert call(sandbox, admin, "/api/send-test-event", {})[0] == 200
    last = received(sandbox, 6)[5]
    # self_test is not among the target's types.
    assert last["event"] == "test"
    hook_status(sandbox, admin, {"delivered": 2})
    # Saved again as the page sends it back (no secret): the stored secret
    # stays for that URL and still signs; a new URL starts without one.
    assert call(sandbox, admin, "/api/set-webhooks", {"targets": [
        {"url": "http://127.0.0.1:9000/hook", "allow_http": True,
         "types": ["test"]},
        {"url": "http://127.0.0.1:9000/other", "allow_http": True,
         "types": ["test"]}]})[0] == 200
    listed = call(sandbox, admin, "/api/get-webhooks")[1]["data"]["targets"]
    assert [t["secret_set"] for t in listed] == [True, False]
    assert call(sandbox, admin, "/api/send-test-event", {})[0] == 200
    again = {h["path"]: h for h in received(sandbox, 8)[6:]}
    assert again["/hook"]["signature"] == "sha256=" + hmac.new(
        b"s3cret", again["/hook"]["body"].encode(), hashlib.sha256).hexdigest()
    assert again["/other"]["signature"] == "sha256=" + hmac.new(
        b"", again["/other"]["body"].encode(), hashlib.sha256).hexdigest()
    mode = sandbox.run(["stat", "-c", "%a", "/etc/hallorn/webhooks.json"])
    assert mode.stdout.strip() == "600"


HTTPS_RECEIVER = r"""
import http.server, socket, ssl, sys, threading
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        with open(log, "a") as f:
            f.write(self.server.server_port.__str__() + self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
def serve(port, cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
serve(9443, "/tmp/pki/hook.crt", "/tmp/pki/hook.key")
serve(9444, "/tmp/pki/stranger.crt", "/tmp/pki/stranger.key")
# Accepts and never answers.
silent = socket.create_server(("127.0.0.1", 9001))
held = []
while True:
    held.append(silent.accept()[0])
"""


def test_https_is_verified_against_the_system_store(sandbox, bin_dir,
                                                    tmp_path):
    """A receiver whose certificate chains to a CA of the system's store and
    names the URL's host gets the event; one that does not, or a certificate
    for another name, is refused and says why; a receiver that never
    answers times out."""
    from test_certificates import Pki
    pki = Pki(tmp_path / "pki")
    pki.server("hook")                      # CN=hook.test, from the test root
    pki.self_signed("stranger", "ec:P-256")
    sandbox.start_redis()
    for name in ("hook.crt", "hook.key", "stranger.crt", "stranger.key"):
        sandbox.write("/tmp/pki/" + name, pki.text(name))
    bundle = open("/etc/ssl/certs/ca-certificates.crt").read()
    sandbox.write("/etc/ssl/certs/ca-certificates.crt",
                  bundle + pki.text("root.crt"))
    sandbox.write("/etc/hosts", "127.0.0.1 localhost hook.test stranger.test\n")
    receiver = sandbox.spawn(["/usr/bin/python3", "-c", HTTPS_RECEIVER,
                              "/tmp/hooks.log"], name="receiver")
    sandbox.wait_port(9001, process=receiver)
    start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    targets = ["https://hook.test:9443/trusted",
               "https://127.0.0.1:9443/wrong-name",
               "https://stranger.test:9444/self-signed",
               "http://127.0.0.1:9001/silent"]
    assert call(sandbox, admin, "/api/set-webhooks", {
        "retry_seconds": 60,
        "targets": [{"url": u, "allow_http": u.startswith("http:"),
                     "types": ["test"]}
                    for u in targets]})[0] == 200
    assert call(sandbox, admin, "/api/send-test-event", {})[0] == 200

    deadline = time.monotonic() + 15
    while True:
        status = call(sandbox, admin, "/api/get-webhooks-status")[1]["data"]
        if all(s["delivered"] or s["last_error"] for s in status):
            break
        assert time.monotonic() < deadline, status
        time.sleep(0.2)
    assert [s["url"] for s in status] == targets
    assert status[0]["delivered"] == 1 and status[0]["last_status"] == 200
    assert status[1]["last_error"] == (
        "tls: certificate not trusted: IP address mismatch"), status[1]
    assert status[2]["last_error"].startswith(
        "tls: certificate not trusted: "), status[2]
    assert status[3]["last_error"] == "timeout", status[3]
    assert [s["delivered"] for s in status[1:]] == [0, 0, 0]
    assert [s["waiting"] for s in status] == [0, 1, 1, 1]
    assert sandbox.read("/tmp/hooks.log") == "9443/trusted\n"
