"""How the service shares itself between clients, through real sockets: the
connections one address may hold, the handlers a long-running route may
run at once, and both servers listening before either answers."""
import json
import selectors
import threading
import time

from test_auth import login, request
from test_bounds import MODEL_INFO, post_head, start, wait_served_again

# A server's connection cap in the sandbox (descriptors are plentiful) and
# the share of it one address may hold.
CONNECTION_CAP = 1024
SHARE = 256
PING_LIMIT = 4


def classify(socks, timeout: float = 60) -> tuple[list, list]:
    """Splits connections that were each sent a request into those answered
    (kept open) and those closed without a reply."""
    answered, closed = [], []
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(deadline - time.monotonic()):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            (answered if data.startswith(b"HTTP/1.1 ") else closed).append(
                key.fileobj)
            selector.unregister(key.fileobj)
    assert not selector.get_map(), \
        f"{len(selector.get_map())} connections neither answered nor closed"
    return answered, closed


def test_one_address_cannot_take_every_connection(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    body = json.dumps({"username": "boss", "password": "wrong"})
    failed_login = (post_head("/api/login", f"Content-Length: {len(body)}",
                              "Content-Type: application/json") + body
                    ).encode()
    flood = []
    try:
        # Failed logins on 2,000 connections from 127.0.0.1, kept open.
        for _ in range(2000):
            sock = sandbox.connect(80, timeout=30)
            try:
                sock.sendall(failed_login)
            except OSError:
                pass  # closed at accept already
            flood.append(sock)
        svc.wait_for(r"127\.0\.0\.1 holds its share of the connections")
        answered, closed = classify(flood)
        assert 0 < len(answered) <= SHARE
        assert len(closed) >= len(flood) - SHARE

        # Another address is served at once, with and without a token.
        began = time.monotonic()
        assert request(sandbox, "GET", "/api/get-model-info",
                       source="127.0.0.2") == MODEL_INFO
        first = time.monotonic() - began
        status, reply = request(sandbox, "POST", "/api/login",
                                json.dumps({"username": "boss",
                                            "password": "pw"}),
                                source="127.0.0.2")
        assert status == 200, reply
        token = json.loads(reply)["data"]["token"]
        began = time.monotonic()
        status, reply = request(sandbox, "GET", "/api/get-system-time",
                                token=token, source="127.0.0.2")
        with_token = time.monotonic() - began
        assert status == 200, reply
        print(f"\nsecond address during a 2,000-connection flood: "
              f"{first * 1000:.1f} ms (public), {with_token * 1000:.1f} ms "
              f"(with token); {len(answered)} flood connections held, "
              f"{len(closed)} closed at accept")
        # The flooding address itself gets nothing more while it holds its
        # share.
        extra = sandbox.connect(80, timeout=10)
        extra.sendall(b"GET /api/get-model-info HTTP/1.1\r\nHost: x\r\n\r\n")
        assert classify([extra])[1] == [extra]
        extra.close()
    finally:
        for sock in flood:
            sock.close()
    # The share comes back as the flood's connections close.
    wait_served_again(sandbox, timeout=10)
    assert svc.poll() is None


def test_long_running_route_has_a_limit_of_its_own(sandbox, bin_dir):
    # A silent host: each echo test runs its full 8 seconds.
    sandbox.add_interface("10.99.0.2/24")
    sandbox.run(["ip", "neigh", "replace", "10.99.0.9", "lladdr",
                 "02:00:00:00:00:01", "dev", "eth0"], check=True)
    svc = start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    running = threading.Semaphore(0)
    results = []

    def ping(host):
        conn = sandbox.http(80, timeout=30)
        conn.request("POST", "/api/ping", body=json.dumps({"host": host}),
                     headers={"Authorization": token})
        reply = conn.getresponse()
        first = reply.readline()
        running.release()  # its handler runs: the first line has come
        rest = b""
        while line := reply.readline():
            rest += line
        conn.close()
        results.append((reply.status, first, rest))

    pings = [threading.Thread(target=ping, args=("10.99.0.9",))
             for _ in range(PING_LIMIT)]
    for t in pings:
        t.start()
    for _ in pings:
        assert running.acquire(timeout=20)

    # One more is refused from its head, like the pool's overload reply.
    conn = sandbox.http(80, timeout=10)
    began = time.monotonic()
    conn.request("POST", "/api/ping", body=json.dumps({"host": "127.0.0.1"}),
                 headers={"Authorization": token})
    reply = conn.getresponse()
    assert reply.status == 503
    assert reply.getheader("Retry-After") == "1"
    assert reply.read() == b"503 Service Unavailable"
    conn.close()
    refused_in = time.monotonic() - began
    # Other routes are served meanwhile: a short one and one that runs on a
    # handler thread.
    began = time.monotonic()
    status, body = request(sandbox, "GET", "/api/get-volume", token=token)
    assert status == 200, body
    short_in = time.monotonic() - began
    began = time.monotonic()
    status, body = request(sandbox, "GET", "/api/get-video", token=token)
    assert status == 200, body
    threaded_in = time.monotonic() - began
    print(f"\nwith {PING_LIMIT} pings running: 503 in {refused_in * 1000:.1f} "
          f"ms, get-volume in {short_in * 1000:.1f} ms, get-video in "
          f"{threaded_in * 1000:.1f} ms")
    assert all(t.is_alive() for t in pings), "the pings ended too early"

    for t in pings:
        t.join(30)
    assert [r[0] for r in results] == [200] * PING_LIMIT
    assert all(json.loads(r[1]) == "PING 10.99.0.9 (10.99.0.9):"
               for r in results)
    # Once they have ended, their places are free.
    ping("127.0.0.1")
    status, first, rest = results[-1]
    assert status == 200
    assert json.loads(first) == "PING 127.0.0.1 (127.0.0.1):"
    assert b"4 packets received" in rest
    svc.wait_for(r"4 ping requests running; POST /api/ping answered 503")
    assert svc.poll() is None


def test_https_listens_as_soon_as_http_does(sandbox, bin_dir):
    sandbox.write("/etc/speaker.conf", "[system]\nmodel=X1\nui_model=Shown\n")
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"],
                        name="hallorn")
    deadline = time.monotonic() + 30
    while True:  # until HTTP answers a request
        try:
            assert request(sandbox, "GET", "/api/get-model-info") == \
                MODEL_INFO
            break
        except OSError:
            assert svc.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
    # No wait for the second port: both were bound before either served.
    got = sandbox.run(["curl", "-sS", "-k", "--max-time", "10",
                       "https://127.0.0.1/api/get-model-info"])
    assert got.stdout == MODEL_INFO[1], got.stderr
    assert svc.poll() is None


def test_start_errors_come_in_server_order(sandbox, bin_dir):
    blocker = sandbox.spawn(["python3", "-c",
                             "import socket,time;s=socket.socket();"
                             "s.bind(('0.0.0.0',80));s.listen();time.sleep(60)"])
    sandbox.wait_port(80, process=blocker)
    sandbox.write("/etc/speaker.conf", "[system]\nmodel=X1\n")
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         "-tlsPath", "/nowhere/"], name="hallorn")
    svc.wait_for(r"start https error open /nowhere/server\.crt")
    log = svc.stderr()
    http_at = log.find("start http error ")
    assert 0 <= http_at < log.find("start https error "), log[-2000:]
    assert "address already in use" in log
    # Neither server serves; the process goes on.
    assert svc.poll() is None
    blocker.stop()
