"""HTTP/2 on the -tlsPath server under a rapid-reset burst: streams the client
resets at once still hold their handlers, and one connection never runs more
handlers than it may have streams."""
import json
import ssl
import struct
import threading
import time

CONF = ("[system]\nmodel=X1\nui_model=Shown\naccess_type=0\n"
        "[secret]\nui_username=admin\nui_password=\n")

DATA, HEADERS, RST_STREAM, SETTINGS = 0, 1, 3, 4
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL = 8


def frame(kind, flags, stream, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) +
            struct.pack(">I", stream) + payload)


def literal(name: bytes, value: bytes) -> bytes:
    """An HPACK field "literal without indexing, new name", no Huffman."""
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_connection(sandbox):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = sandbox.connect(443, timeout=10)
    tls = ctx.wrap_socket(raw, server_hostname="device")
    assert tls.selected_alpn_protocol() == "h2"
    tls.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))
    return tls


def start(sandbox, bin_dir):
    sandbox.write("/etc/speaker.conf", CONF)
    sandbox.sh("mkdir -p /etc/tls && openssl req -x509 -newkey rsa:2048 "
               "-nodes -keyout /etc/tls/server.key -out /etc/tls/server.crt "
               "-days 30 -subj /CN=device 2>/dev/null")
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         "-tlsPath", "/etc/tls/"])
    for port in (80, 443):
        sandbox.wait_port(port, process=svc, timeout=30)
    return svc


def test_rapid_reset_burst_runs_at_most_a_stream_limit_of_handlers(
        sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    # A stored hash makes every login cost a PBKDF2 run.
    conn = sandbox.http(80)
    conn.request("POST", "/api/login",
                 json.dumps({"username": "admin", "password": "admin"}))
    token = json.loads(conn.getresponse().read())["data"]["token"]
    conn.request("POST", "/api/change-password",
                 json.dumps({"old_password": "", "new_password": "pw"}),
                 headers={"Authorization": token})
    assert conn.getresponse().read() == b'{"status":"success"}\n'
    conn.close()
    assert sandbox.read("/etc/speaker.conf").count("pbkdf2-sha256$") == 1

    body = json.dumps({"username": "admin", "password": "pw"}).encode()
    head = (literal(b":method", b"POST") + literal(b":scheme", b"https") +
            literal(b":path", b"/api/login") +
            literal(b":authority", b"127.0.0.1") +
            literal(b"content-type", b"application/json"))
    burst = bytearray()
    streams = 2000
    for i in range(streams):
        sid = 2 * i + 1
        burst += frame(HEADERS, END_HEADERS, sid, head)
        burst += frame(DATA, END_STREAM, sid, body)
        burst += frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL))
    tls = h2_connection(sandbox)
    reader_done = threading.Event()

    def drain():  # keeps the server's writes flowing
        try:
            tls.settimeout(20)
            while tls.recv(65536):
                pass
        except OSError:
            pass
        reader_done.set()

    threading.Thread(target=drain, daemon=True).start()
    tls.sendall(bytes(burst))
    started = time.monotonic()

    # The service keeps answering others meanwhile.
    probe = sandbox.run(["curl", "-sS", "--max-time", "10", "-k", "--http2",
                         "https://127.0.0.1/api/get-model-info"])
    assert probe.stdout == '{"data":{"model":"Shown"},"status":"success"}\n'

    # Logins finish at a couple per PBKDF2 time; wait until they stop.
    count = -1
    while time.monotonic() - started < 30:
        now = svc.stderr().count('msg=login')
        if now == count:
            break
        count = now
        time.sleep(1.0)
    tls.close()
    # Without the bound the burst filled every handler thread and the queue
    # (64 + 64 logins, after nearly 1,600 before those existed); with it, at
    # most the stream limit (100) plus those that finished while the burst
    # was still being read.
    assert 0 < count <= 115, count
    assert svc.poll() is None
