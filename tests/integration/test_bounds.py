"""What no client can make the service exceed, through real sockets: handler
threads, request heads and bodies, slow and surplus connections; and a stop
that lets the request in flight finish."""
import http.client
import json
import re
import selectors
import signal
import threading
import time
from typing import NamedTuple

import pytest

from sandbox import process_status, status_kib
from test_auth import login, request

CONF = ("[system]\nmodel=X1\nui_model=Shown\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
MODEL_INFO = (200, '{"data":{"model":"Shown"},"status":"success"}\n')
# Shared by the two servers.
HANDLER_THREADS = 64
QUEUED_HANDLERS = 64
HEADER_TIMEOUT = 30
JSON_BODY_LIMIT = 1 << 20


def start(sandbox, bin_dir, open_files: int | None = None):
    sandbox.write("/etc/speaker.conf", CONF)
    argv = [str(bin_dir / "hallorn"), "-configPath", "/etc/"]
    if open_files is not None:
        argv = ["prlimit", f"--nofile={open_files}:{open_files}", "--", *argv]
    svc = sandbox.spawn(argv, name="hallorn")
    for port in (80, 443):
        sandbox.wait_port(port, process=svc, timeout=30)
    return svc


def settled_threads(svc) -> int:
    """The thread count once start-up is over (two equal readings)."""
    last = None
    for _ in range(20):
        now = int(process_status(svc)["Threads"])
        if now == last:
            return now
        last = now
        time.sleep(0.3)
    raise AssertionError(f"thread count still changing: {now}")


class Reply(NamedTuple):
    status: int | None
    headers: dict
    body: bytes
    closed: bool  # the service closed the connection after the reply


def exchange(sandbox, head: str, body=(), timeout: float = 30) -> Reply:
    """Sends a request head, then body pieces for as long as the service
    reads them, while the reply is read: a client that keeps sending after
    it was answered, or whose send fails once the service has closed."""
    sock = sandbox.connect(80, timeout=timeout)
    received = bytearray()
    ended = []

    def read():
        try:
            while data := sock.recv(65536):
                received.extend(data)
            ended.append("eof")
        except ConnectionResetError:
            ended.append("reset")
        except OSError:
            ended.append("still open")

    reader = threading.Thread(target=read)
    reader.start()
    try:
        sock.sendall(head.encode())
        for piece in body:
            if not reader.is_alive():
                break
            sock.sendall(piece)
    except OSError:  # EPIPE or ECONNRESET once the service has closed
        pass
    reader.join(timeout + 5)
    sock.close()
    head_bytes, _, rest = bytes(received).partition(b"\r\n\r\n")
    lines = head_bytes.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if received else None
    headers = {k.strip().lower(): v.strip() for k, _, v in
               (line.partition(":") for line in lines[1:])}
    return Reply(status, headers, rest, ended[:1] in (["eof"], ["reset"]))


def post_head(path: str, *fields: str) -> str:
    return "".join([f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                    *(f + "\r\n" for f in fields), "\r\n"])


def test_handler_threads_are_capped_and_short_handlers_still_answer(
        sandbox, bin_dir):
    flood = 250
    svc = start(sandbox, bin_dir)
    idle_threads = settled_threads(svc)
    # A stored hash makes every login slow (PBKDF2, two at a time).
    assert request(sandbox, "POST", "/api/change-password",
                   '{"old_password":"pw","new_password":"pw2"}',
                   token=login(sandbox, "boss", "pw"))[0] == 200
    body = '{"username":"boss","password":"pw2"}'
    login_request = post_head("/api/login", f"Content-Length: {len(body)}",
                              "Content-Type: application/json") + body
    socks = [sandbox.connect(80, timeout=60) for _ in range(flood)]
    go = threading.Event()
    replies = [None] * flood

    def client(i):
        go.wait()
        try:
            socks[i].sendall(login_request.encode())
            reply = http.client.HTTPResponse(socks[i], method="POST")
            reply.begin()
            replies[i] = (reply.status, reply.getheader("Retry-After"),
                          reply.read(), time.monotonic())
        except OSError as e:
            replies[i] = (repr(e), None, b"", time.monotonic())
        finally:
            socks[i].close()

    peak = [0]
    flooding = threading.Event()

    def count_threads():
        while flooding.is_set():
            threads = int(process_status(svc)["Threads"])
            peak[0] = max(peak[0], threads)
            time.sleep(0.02)

    clients = [threading.Thread(target=client, args=(i,))
               for i in range(flood)]
    for t in clients:
        t.start()
    flooding.set()
    counter = threading.Thread(target=count_threads)
    counter.start()
    go.set()
    try:
        svc.wait_for(r"every handler thread is busy", timeout=30)
        # While the pool and its queue are full, a short handler answers on
        # the connection's own thread.
        for _ in range(3):
            began = time.monotonic()
            assert request(sandbox, "GET", "/api/get-model-info") == \
                MODEL_INFO
            assert time.monotonic() - began < 2.0
        probed = time.monotonic()
        deadline = time.monotonic() + 60
        for t in clients:
            t.join(max(0.0, deadline - time.monotonic()))
    finally:
        flooding.clear()
        counter.join()
    unanswered = [i for i, r in enumerate(replies) if r is None]
    assert not unanswered, f"{len(unanswered)} logins unanswered after 60s"

    statuses = [r[0] for r in replies]
    assert set(statuses) <= {200, 503}, statuses
    # The first requests fill the threads and the queue; none of those is
    # ever refused.
    assert statuses.count(200) >= HANDLER_THREADS + QUEUED_HANDLERS
    assert statuses.count(503) > 0
    assert max(r[3] for r in replies) > probed, \
        "the flood was over before the short handler was probed"
    for status, retry_after, data, _ in replies:
        if status == 503:
            assert retry_after == "1"
        else:
            assert json.loads(data)["data"]["username"] == "boss"
    assert idle_threads + HANDLER_THREADS * 3 // 4 <= peak[0] <= \
        idle_threads + HANDLER_THREADS, (idle_threads, peak[0])
    assert svc.poll() is None


def test_unauthenticated_body_is_refused_unread(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    assert request(sandbox, "GET", "/api/get-model-info") == MODEL_INFO
    peak_before = status_kib(svc, "VmHWM")
    size = 200_000_000
    zeros = bytes(1_000_000)
    reply = exchange(
        sandbox, post_head("/api/set-language", f"Content-Length: {size}",
                           "Content-Type: application/json"),
        (zeros for _ in range(size // len(zeros))))
    assert (reply.status, reply.body) == (401, b'{"status":401}\n')
    assert reply.headers.get("connection") == "close"
    assert reply.closed
    grown = status_kib(svc, "VmHWM") - peak_before
    assert grown < 10 * 1024, f"peak resident memory grew by {grown} KiB"
    assert request(sandbox, "GET", "/api/get-model-info") == MODEL_INFO


def test_oversized_requests_are_refused(sandbox, bin_dir):
    start(sandbox, bin_dir)
    auth = "Authorization: " + login(sandbox, "boss", "pw")
    over = JSON_BODY_LIMIT + 1
    chunk = 64 << 10
    chunks = [b"%x\r\n" % chunk + b" " * chunk + b"\r\n"] * \
        (2 * JSON_BODY_LIMIT // chunk) + [b"0\r\n\r\n"]
    cases = [
        ("declared length over the limit",
         post_head("/api/set-language", auth, f"Content-Length: {over}"),
         [b" " * over], 413),
        ("chunked body over the limit",
         post_head("/api/set-language", auth, "Transfer-Encoding: chunked"),
         chunks, 413),
        ("100 KB header field",
         "GET /api/get-model-info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         f"X-Filler: {'a' * 100_000}\r\n\r\n", [], 431),
    ]
    for name, head, body, status in cases:
        reply = exchange(sandbox, head, body)
        assert (reply.status, reply.closed) == (status, True), (name, reply)
    assert request(sandbox, "GET", "/api/get-model-info") == MODEL_INFO


def test_slow_heads_are_closed_after_the_header_timeout(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    opened = time.monotonic()
    slow = []
    selector = selectors.DefaultSelector()
    for _ in range(200):
        sock = sandbox.connect(80, timeout=5)
        sock.sendall(b"POST /api/se")
        slow.append(sock)
        selector.register(sock, selectors.EVENT_READ)
    began = time.monotonic()
    assert request(sandbox, "GET", "/api/get-model-info") == MODEL_INFO
    assert time.monotonic() - began < 2.0
    assert not selector.select(0), "slow connections closed early"

    closed_after = []
    deadline = opened + HEADER_TIMEOUT + 6
    while len(closed_after) < len(slow) and time.monotonic() < deadline:
        for key, _ in selector.select(deadline - time.monotonic()):
            try:
                data = key.fileobj.recv(1024)
            except ConnectionResetError:
                data = b""
            assert data == b"", data  # closed without a reply
            closed_after.append(time.monotonic() - opened)
            selector.unregister(key.fileobj)
    for sock in slow:
        sock.close()
    assert len(closed_after) == len(slow), \
        f"{len(slow) - len(closed_after)} slow connections still open"
    assert min(closed_after) > HEADER_TIMEOUT - 5, min(closed_after)
    assert svc.poll() is None


def test_connections_past_the_cap_are_closed_at_accept(sandbox, bin_dir):
    open_files = 200
    cap = (open_files - 64) // 3  # the rest is kept for the service's work
    extra = 15
    svc = start(sandbox, bin_dir, open_files=open_files)
    limits = sandbox.read(f"/proc/{svc.pid}/limits")
    assert f"Max open files            {open_files}" in limits
    time.sleep(0.5)  # the start-up probes have let go of their slots
    # From six loopback addresses, each within its share of the cap (a
    # quarter): only the cap refuses.
    sources = [f"127.0.0.{2 + i % 6}" for i in range(cap + extra)]
    assert max(sources.count(s) for s in sources) <= cap // 4
    idle = [sandbox.connect(80, timeout=5, source=source)
            for source in sources]
    selector = selectors.DefaultSelector()
    for sock in idle:
        selector.register(sock, selectors.EVENT_READ)
    refused = []
    deadline = time.monotonic() + 5
    while len(refused) < extra and time.monotonic() < deadline:
        for key, _ in selector.select(deadline - time.monotonic()):
            try:
                data = key.fileobj.recv(1024)
            except ConnectionResetError:
                data = b""
            assert data == b"", data
            refused.append(key.fileobj)
            selector.unregister(key.fileobj)
    # The connections within the cap stay open.
    assert not selector.select(0.5)
    assert len(refused) == extra
    svc.wait_for(r"connections open on .* refusing more")
    assert svc.poll() is None

    for sock in idle:
        sock.close()
    wait_served_again(sandbox, timeout=5)


def wait_served_again(sandbox, timeout):
    """Waits until a request is served again after connections closed: a
    slot is given back once the service has seen the close."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            assert request(sandbox, "GET", "/api/get-model-info") == \
                MODEL_INFO
            return
        except (http.client.RemoteDisconnected, ConnectionResetError):
            assert time.monotonic() < deadline, "still refused"
            time.sleep(0.1)


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "Terminated"),
                                      (signal.SIGINT, "Interrupt")])
def test_stop_signal_lets_the_request_in_flight_finish(sandbox, bin_dir, sig,
                                                       name):
    sandbox.stub("/bin/sync", sleep=2)  # every save waits for it
    svc = start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    idle = sandbox.http(80)
    idle.request("GET", "/api/get-model-info")
    idle.getresponse().read()  # kept alive, now waiting for a request
    syncs = len(sandbox.stub_calls("/bin/sync"))
    saved = []
    saver = threading.Thread(target=lambda: saved.append(request(
        sandbox, "POST", "/api/set-language", '{"language":"fr"}', token)))
    saver.start()
    sandbox.wait_stub_calls("/bin/sync", syncs + 1)

    svc.signal(sig)
    # The idle connection closes at once and nothing new is accepted, while
    # the save still waits for its sync.
    idle.sock.settimeout(1.5)
    assert idle.sock.recv(1024) == b""
    with pytest.raises(ConnectionRefusedError):
        sandbox.connect(80, timeout=1).close()
    assert saver.is_alive()

    assert svc.wait(timeout=8) == 0
    saver.join(5)
    assert saved == [(200, '{"status":"success"}\n')]
    assert "language=fr" in sandbox.read("/etc/speaker.conf")
    log = svc.stderr()
    assert f'msg="received {name}, stopping"' in log
    assert re.search(r"level=info msg=stopped$", log, re.M), log[-2000:]
    idle.close()
