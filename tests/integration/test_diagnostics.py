"""Log files, packet captures and ring tones as downloads, against the
running service: the exact header and body bytes, the error objects, the
capture script's argument vectors, and the files a name may reach."""
import json
import re

import pytest

from test_auth import login, request, start

TCPDUMP = "/etc/scripts/tcpdump.sh"
FAILED = (200, '{"status":"failed"}\n')
RING_DIR = "/usr/share/baresip"


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.stub_device_scripts()
    svc = start(sandbox, bin_dir)
    return svc, login(sandbox, "boss", "pw")


def raw_get(sandbox, target, token=None):
    """(head lines after the status line, without Date; body) as bytes."""
    s = sandbox.connect(80)
    auth = f"Authorization: {token}\r\n" if token else ""
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}"
              "Connection: close\r\n\r\n".encode())
    data = bytearray()
    while chunk := s.recv(1 << 20):
        data += chunk
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 200 OK", data
    return [h for h in lines[1:] if not h.startswith(b"Date: ")], body


def download_head(name, length):
    return [b"Content-Disposition: attachment; filename=" + name,
            b"Content-Length: %d" % length,
            b"Content-Type: application/octet-stream",
            b"Connection: close"]


def sorted_head(lines):
    return sorted(lines[:-1]) + lines[-1:]


def test_log_file_list(sandbox, service):
    _, token = service
    sandbox.write("/userdata/b.csv", "1,2\n")
    sandbox.write("/userdata/a.LOG", "")
    sandbox.write("/userdata/c.txt", "x")
    sandbox.write("/userdata/x.log/inner", "")  # a directory named x.log
    sandbox.run(["touch", "-d", "2024-03-05 14:07:09", "/userdata/b.csv"],
                check=True)
    status, body = request(sandbox, "GET", "/api/get-log-file-list",
                           token=token)
    files = json.loads(body)["data"]["files"]
    assert [(f["name"], f["size"]) for f in files] == [("a.LOG", 0),
                                                        ("b.csv", 4)]
    # touch and the service read the same local time zone.
    assert files[1]["time"] == "2024-03-05 14:07:09"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", files[0]["time"])


def test_log_file_download_bytes_and_refusals(sandbox, service):
    _, token = service
    content = b"line one\nline \x00two\n"
    sandbox.write("/userdata/x.log", content)
    sandbox.write("/userdata/ctl\x01\x1bname.log", b"c")
    sandbox.write("/userdata/sub.log/inner", "")
    sandbox.write("/etc/outside.log", "secret")
    sandbox.run(["ln", "-s", "/etc/outside.log", "/userdata/link.log"],
                check=True)
    sandbox.run(["mkfifo", "/userdata/pipe.log"], check=True)

    # Only the last path element counts: ../etc/x.log is /userdata/x.log.
    head, body = raw_get(sandbox, "/api/download-log-file?name=../etc/x.log",
                         token)
    assert sorted_head(head) == sorted_head(download_head(b"x.log",
                                                          len(content)))
    assert body == content
    head, body = raw_get(
        sandbox, "/api/download-log-file?name=ctl%01%1Bname.log", token)
    assert (b"Content-Disposition: attachment; filename=ctl__name.log"
            in head)
    assert body == b"c"

    def get(query):
        return request(sandbox, "GET", "/api/download-log-file" + query,
                       token=token)
    for query in ("", "?name=", "?name=nothere.log", "?name=.",
                  "?name=..", "?name=%2F", "?name=x.log%2F.."):
        assert get(query) == FAILED, query
    # Present, but not a regular file inside the folder: the open error.
    for name, err in (("sub.log", 21), ("pipe.log", 22), ("link.log", 13)):
        assert get("?name=" + name) == (
            200, '{"status":{"Op":"open","Path":"/userdata/%s","Err":%d}}\n'
            % (name, err))


def test_operation_log_download(sandbox, service):
    _, token = service
    head, body = raw_get(sandbox, "/api/log-download", token)
    assert head[0] == b"Content-Type: application/octet-stream"
    assert head[1] == b"Content-Disposition: attachment; filename= system.csv"
    assert body == (b'{"status":{"Op":"open","Path":"/userdata/system.csv",'
                    b'"Err":2}}\n')
    sandbox.write("/userdata/system.csv", "t,a,b,c\n")
    head, body = raw_get(sandbox, "/api/log-download", token)
    assert sorted_head(head) == sorted_head(download_head(b" system.csv", 8))
    assert body == b"t,a,b,c\n"


def test_download_sends_the_length_at_the_open_while_the_file_grows(
        sandbox, service):
    _, token = service
    sandbox.run(["dd", "if=/dev/zero", "of=/userdata/big.log", "bs=1M",
                 "count=8"], check=True)
    writer = sandbox.spawn(
        ["sh", "-c", "while :; do head -c 65536 /dev/zero; sleep 0.01; done"
         " >> /userdata/big.log"], name="appender")
    try:
        for _ in range(3):
            head, body = raw_get(
                sandbox, "/api/download-log-file?name=big.log", token)
            length = [h for h in head if h.startswith(b"Content-Length: ")]
            assert length == [b"Content-Length: %d" % len(body)]
            assert len(body) >= 8 << 20
    finally:
        writer.stop()


def test_capture_start_check_and_download_with_token_or_ticket(sandbox,
                                                               service):
    _, token = service
    assert request(sandbox, "GET", "/api/start-tcpdump", token=token) == (
        200, '{"status":"success"}\n')
    assert sandbox.stub_calls(TCPDUMP) == [["start", "&"]]

    def check():
        return request(sandbox, "POST", "/api/check-tcpdump", body="{junk",
                       token=token)
    assert check() == (200, '{"data":{"tcpdumping":false},'
                            '"status":"success"}\n')
    sandbox.write("/tmp/.tcpdump", "")
    assert check() == (200, '{"data":{"tcpdumping":true},'
                            '"status":"success"}\n')

    # The capture holds SIP digests and call audio: never without a token.
    for target in ("/api/tcpdump-download", "/api/tcpdump-download?x=1",
                   "/api/tcpdump-download?ticket=" + "A" * 43):
        assert request(sandbox, "GET", target) == (401, '{"status":401}\n')
    assert sandbox.stub_calls(TCPDUMP) == [["start", "&"]]

    capture = b"\xd4\xc3\xb2\xa1" + bytes(range(256))
    sandbox.write("/tmp/tcpdump.pcap", capture)
    head, body = raw_get(sandbox, "/api/tcpdump-download", token)
    assert sandbox.stub_calls(TCPDUMP) == [["start", "&"], ["stop"]]
    disposition = next(h for h in head
                       if h.startswith(b"Content-Disposition")).decode()
    assert re.fullmatch(r"Content-Disposition: attachment; filename="
                        r"\d{4}-[1-9]\d?-[1-9]\d?-\d{1,2}-\d{1,2}-\d{1,2}"
                        r"\.pcap", disposition), disposition
    assert body == capture
    assert not sandbox.exists("/tmp/tcpdump.pcap")
    # The first download took the capture away.
    head, body = raw_get(sandbox, "/api/tcpdump-download", token)
    assert body == (b'{"status":{"Op":"open","Path":"/tmp/tcpdump.pcap",'
                    b'"Err":2}}\n')

    # A plain browser download: a one-time ticket in place of the header.
    def ticket(who=token, path="/api/tcpdump-download"):
        code, text = request(sandbox, "POST", "/api/create-download-ticket",
                             body=json.dumps({"path": path}), token=who)
        return code, json.loads(text)
    code, reply = ticket()
    assert code == 200 and reply["data"]["expires_in"] == 60
    sandbox.write("/tmp/tcpdump.pcap", capture)
    target = "/api/tcpdump-download?ticket=" + reply["data"]["ticket"]
    assert raw_get(sandbox, target)[1] == capture
    assert request(sandbox, "GET", target) == (401, '{"status":401}\n')
    # Bound to the session that asked: a logout ends its tickets too.
    code, reply = ticket()
    assert request(sandbox, "POST", "/api/logout", body="{}",
                   token=token)[0] == 200
    assert request(sandbox, "GET", "/api/tcpdump-download?ticket=" +
                   reply["data"]["ticket"]) == (401, '{"status":401}\n')
    admin = login(sandbox, "boss", "pw")
    assert ticket(admin, "/api/log-download") == (
        400, {"message": "invalid path", "status": "bad request"})
    # Below the route's role the ticket is refused at once.
    assert request(sandbox, "POST", "/api/set-user", body=json.dumps(
        {"name": "vic", "role": "operator", "password": "v1"}),
        token=admin)[0] == 200
    assert ticket(login(sandbox, "vic", "v1")) == (403, {"status": 403})
    for method, path in (("GET", "/api/start-tcpdump"),
                         ("POST", "/api/check-tcpdump"),
                         ("GET", "/api/get-log-file-list"),
                         ("GET", "/api/download-log-file?name=x.log"),
                         ("GET", "/api/log-download"),
                         ("GET", "/api/ring-download?name=a.wav")):
        assert request(sandbox, method, path) == (401, '{"status":401}\n')
    assert len(sandbox.stub_calls(TCPDUMP)) == 4


def test_ring_download(sandbox, service):
    _, token = service
    sandbox.write(RING_DIR + "/ring1.wav", b"RIFF\x00\x01")
    sandbox.write(RING_DIR + "/tones/inner", "")
    head, body = raw_get(sandbox, "/api/ring-download?name=x/../ring1.wav",
                         token)
    assert sorted_head(head) == sorted_head(download_head(b"ring1.wav", 6))
    assert body == b"RIFF\x00\x01"
    assert request(sandbox, "GET", "/api/ring-download",
                   token=token) == FAILED
    for name in ("none.wav", ".."):
        head, body = raw_get(sandbox, "/api/ring-download?name=" + name,
                             token)
        assert head[0] == b"Content-Type: application/octet-stream"
        assert body == b'{"status":null}\n'
    head, body = raw_get(sandbox, "/api/ring-download?name=tones", token)
    assert body == (b'{"status":{"Op":"open","Path":"/usr/share/baresip/'
                    b'tones","Err":21}}\n')
