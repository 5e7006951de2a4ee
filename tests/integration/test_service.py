"""hallorn's start-up, its two servers and its router, as a process inside
the sandbox with the device's fixed paths and ports."""
import re
import ssl
import subprocess

import pytest

SPEAKER_CONF = ("[system]\nmodel=X1\nui_model=Shown\nlocation=Hall\n"
                "access_type=0\n")


def run_hallorn(bin_dir, *args, cwd=None):
    return subprocess.run([str(bin_dir / "hallorn"), *args], capture_output=True,
                          text=True, timeout=10, cwd=cwd)


@pytest.mark.parametrize("args,status,stdout", [
    (["-version"], 0, None),
    (["-version", "-configPath", "/etc/", "-httpPort", "1"], 0, None),
    ([], 0, "lack config path, -h view more"),
    (["-httpPort", "8080"], 0, "lack config path, -h view more"),
    (["-h"], 0, ""),
    (["-nosuch"], 2, ""),
    (["-httpPort", "abc"], 2, ""),
])
def test_command_line_outcomes(bin_dir, args, status, stdout):
    proc = run_hallorn(bin_dir, *args)
    assert proc.returncode == status
    if stdout is None:
        assert re.fullmatch(
            r"gitCommitCode: \w+, buildDateTime: \d{4}-\d\d-\d\d "
            r"\d\d:\d\d:\d\d \S.*", proc.stdout), proc.stdout
        assert not proc.stdout.endswith("\n")
    else:
        assert proc.stdout == stdout
    if status == 2:
        assert "flag provided but not defined" in proc.stderr or \
            "invalid value" in proc.stderr
        assert "-configPath string" in proc.stderr


def start(sandbox, bin_dir, *extra, conf=SPEAKER_CONF, ports=(80, 443)):
    if conf is not None:
        sandbox.write("/etc/speaker.conf", conf)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         *extra])
    for port in ports:
        sandbox.wait_port(port, process=svc, timeout=30)
    return svc


def curl(sandbox, *args):
    proc = sandbox.run(["curl", "-sS", "--max-time", "10", *args])
    return proc


def test_creates_speaker_conf_and_serves_both_ports(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, "-debug=false", conf=None)
    assert sandbox.read("/etc/speaker.conf") in ("", "\n") or \
        sandbox.exists("/etc/speaker.conf")
    for url in ("http://127.0.0.1/api/get-model-info",
                "https://127.0.0.1/api/get-model-info"):
        got = curl(sandbox, "-k", url)
        assert got.stdout == '{"data":{"model":""},"status":"success"}\n', url
    # -debug=false still switches debug mode on: callers are reported.
    assert "func=" in svc.stderr()
    # The default identity was made for this device and kept private.
    mode = sandbox.run(["stat", "-c", "%a", "/etc/hallorn/default.key"])
    assert mode.stdout.strip() == "600"


def test_default_identity_refuses_tls12_and_never_offers_h2(sandbox, bin_dir):
    start(sandbox, bin_dir)
    old = curl(sandbox, "-k", "--tlsv1.2", "--tls-max", "1.2",
               "https://127.0.0.1/api/get-model-info")
    assert old.returncode != 0
    h2 = curl(sandbox, "-k", "--http2", "-o", "/dev/null", "-w",
              "%{http_version}", "https://127.0.0.1/api/get-model-info")
    assert h2.stdout == "1.1"


def test_tls_path_serves_http2(sandbox, bin_dir):
    sandbox.sh("mkdir -p /etc/tls && openssl req -x509 -newkey rsa:2048 "
               "-nodes -keyout /etc/tls/server.key -out /etc/tls/server.crt "
               "-days 30 -subj /CN=device 2>/dev/null")
    start(sandbox, bin_dir, "-tlsPath", "/etc/tls/")
    got = curl(sandbox, "-k", "--http2", "-w", "\n%{http_version}",
               "https://127.0.0.1/api/get-real-model-info")
    assert got.stdout == '{"data":{"model":"X1"},"status":"success"}\n\n2'
    tls12 = curl(sandbox, "-k", "--tlsv1.2", "--tls-max", "1.2", "-o",
                 "/dev/null", "-w", "%{http_code}",
                 "https://127.0.0.1/api/get-model-info")
    assert tls12.stdout == "200"
    # TLS 1.2 offers forward-secret AEAD suites only.
    for cipher, accepted in (("ECDHE-RSA-AES128-GCM-SHA256", True),
                             ("ECDHE-RSA-CHACHA20-POLY1305", True),
                             ("AES128-GCM-SHA256", False),
                             ("AES256-SHA", False),
                             ("ECDHE-RSA-AES128-SHA", False)):
        got = curl(sandbox, "-k", "--tlsv1.2", "--tls-max", "1.2",
                   "--ciphers", cipher, "-o", "/dev/null", "-w",
                   "%{http_code}", "https://127.0.0.1/api/get-model-info")
        assert (got.stdout == "200") == accepted, (cipher, got.stderr)


def test_missing_tls_files_stop_only_https(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, "-tlsPath", "/nowhere/", ports=(80,))
    svc.wait_for(r"start https error open /nowhere/server\.crt")
    assert curl(sandbox, "http://127.0.0.1/api/get-model-info").returncode == 0


def test_taken_http_port_leaves_https_serving(sandbox, bin_dir):
    blocker = sandbox.spawn(["python3", "-c",
                             "import socket,time;s=socket.socket();"
                             "s.bind(('0.0.0.0',80));s.listen();time.sleep(60)"])
    sandbox.wait_port(80, process=blocker)
    svc = start(sandbox, bin_dir, ports=(443,))
    svc.wait_for(r"level=error msg=\"start http error .*address already in use")
    got = curl(sandbox, "-k", "https://127.0.0.1/api/get-model-info")
    assert got.stdout == '{"data":{"model":"Shown"},"status":"success"}\n'


def test_access_type_redirects(sandbox, bin_dir):
    start(sandbox, bin_dir, conf="[system]\naccess_type=2\n")
    got = curl(sandbox, "-o", "/dev/null", "-w",
               "%{http_code} %{redirect_url}",
               "http://127.0.0.1/api/get-device-info?x=1")
    assert got.stdout == "301 https://127.0.0.1:443/api/get-device-info?x=1"
    served = curl(sandbox, "-k", "-o", "/dev/null", "-w", "%{http_code}",
                  "https://127.0.0.1/api/get-model-info")
    assert served.stdout == "200"


def test_path_cleaning_and_fall_through(sandbox, bin_dir):
    start(sandbox, bin_dir)
    cleaned = curl(sandbox, "--path-as-is", "-o", "/dev/null", "-w",
                   "%{http_code} %{redirect_url}",
                   "http://127.0.0.1/api//relay")
    assert cleaned.stdout == "301 http://127.0.0.1/api/relay"
    for method, path in (("PUT", "/api/get-model-info"),
                         ("GET", "/api/no-such-route")):
        got = curl(sandbox, "-X", method, "-o", "/dev/null", "-w",
                   "%{http_code} %{content_type}", "http://127.0.0.1" + path)
        status, content_type = got.stdout.split(" ", 1)
        assert status in ("200", "404"), got.stdout  # the front end answers
        assert "application/json" not in content_type


def test_slow_requests_do_not_block_others(sandbox, bin_dir):
    start(sandbox, bin_dir)
    conn = sandbox.http(80)
    # A request whose body never completes holds its connection only.
    conn.putrequest("POST", "/api/set-language")
    conn.putheader("Content-Length", "100")
    conn.endheaders()
    conn.send(b"{")
    got = curl(sandbox, "http://127.0.0.1/api/get-model-info")
    assert got.stdout == '{"data":{"model":"Shown"},"status":"success"}\n'
    conn.close()


FAKE_ONVIF = r'''
import http.server, json
class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self): self.reply()
    def do_POST(self): self.reply()
    def reply(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        seen = {"method": self.command, "path": self.path,
                "host": self.headers.get("Host"),
                "xff": self.headers.get("X-Forwarded-For"),
                "hop": self.headers.get("X-Hop"), "body": body.decode()}
        data = json.dumps(seen, sort_keys=True).encode()
        self.send_response(207)
        self.send_header("Content-Type", "application/soap+xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("0.0.0.0", 8000), Echo).serve_forever()
'''


def test_onvif_proxy(sandbox, bin_dir):
    import json
    sandbox.add_interface("10.99.0.2/24", name="eth0")
    sandbox.sh("mkdir -p /etc/tls && openssl req -x509 -newkey rsa:2048 "
               "-nodes -keyout /etc/tls/server.key -out /etc/tls/server.crt "
               "-days 30 -subj /CN=device 2>/dev/null")
    start(sandbox, bin_dir, "-tlsPath", "/etc/tls/")
    onvif = sandbox.spawn(["/usr/bin/python3", "-c", FAKE_ONVIF])
    sandbox.wait_port(8000, process=onvif)

    for proto, version in (("http://", "--http1.1"), ("https://", "--http2")):
        got = curl(sandbox, "-k", version, "-d", "<soap/>",
                   "-H", "Connection: X-Hop", "-H", "X-Hop: 1",
                   "-w", "\n%{http_code} %{http_version}",
                   proto + "10.99.0.2/onvif/device_service?x=1")
        body, status = got.stdout.rsplit("\n", 1)
        assert status.split()[0] == "207", got.stdout
        if proto == "https://":
            assert status.split()[1] == "2"
        seen = json.loads(body)
        # HTTP/2 has no Connection header, so X-Hop is an ordinary one there.
        hop = "1" if version == "--http2" else None
        assert seen == {"method": "POST", "path": "/onvif/device_service?x=1",
                        "host": "10.99.0.2:8000", "xff": "10.99.0.2",
                        "hop": hop, "body": "<soap/>"}

    refused = curl(sandbox, "-H", "Host: 203.0.113.9", "-w", "%{http_code}",
                   "http://10.99.0.2/onvif/device_service")
    assert refused.stdout == "403"

    onvif.stop()
    down = curl(sandbox, "-w", "%{http_code}", "http://127.0.0.1/onvif")
    assert down.stdout == "502"


def test_front_end_and_redirects_over_http2(sandbox, bin_dir):
    sandbox.sh("mkdir -p /etc/tls && openssl req -x509 -newkey rsa:2048 "
               "-nodes -keyout /etc/tls/server.key -out /etc/tls/server.crt "
               "-days 30 -subj /CN=device 2>/dev/null")
    start(sandbox, bin_dir, "-tlsPath", "/etc/tls/", "-embedStatic")
    page = curl(sandbox, "-k", "--http2", "-w", "\n%{http_code} %{http_version}",
                "https://127.0.0.1/settings/network")
    body, status = page.stdout.rsplit("\n", 1)
    assert status == "200 2"
    assert "<html" in body.lower()
    cleaned = curl(sandbox, "-k", "--http2", "--path-as-is", "-o", "/dev/null",
                   "-w", "%{http_code} %{http_version} %{redirect_url}",
                   "https://127.0.0.1/api//version")
    assert cleaned.stdout == "301 2 https://127.0.0.1/api/version"
    sandbox.write("/etc/speaker.conf", "[system]\naccess_type=1\n")


def test_upload_spool_files_a_crash_left_are_removed_at_start(sandbox,
                                                              bin_dir):
    sandbox.run(["mkdir", "-p", "/oem/audio", "/tmp/up"], check=True)
    left = ["/tmp/.multipart-a1B2c3", "/tmp/up/.multipart-Zz9Yy8",
            "/oem/audio/.multipart-q7W8e9"]
    kept = ["/tmp/.multipart-toolongname", "/tmp/multipart-a1B2c3",
            "/oem/audio/1.wav", "/tmp/.multipart-a1B2c3.d"]
    for path in left + kept:
        sandbox.write(path, "spooled bytes")
    svc = start(sandbox, bin_dir, "-uploadPath", "/tmp/up")
    assert [p for p in left if sandbox.exists(p)] == []
    assert [p for p in kept if sandbox.exists(p)] == kept
    assert "removed 1 abandoned upload spool file(s) in /oem/audio" in \
        svc.stderr()
