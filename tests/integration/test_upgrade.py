"""Firmware upgrade, upgrade status, reboot, reset and the configuration's
backup and restore against the running service: the scripts' vectors and
their order, the exact replies, uploads read as they arrive into a small
upload folder, and what every failure leaves behind."""
import json
import time

import pytest

from test_auth import login, start

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
UPLOAD_DIR = "/upload"
UPGRADE = "/etc/scripts/upgrade.sh"
WATCH = "/etc/scripts/watch.sh"
WEBPID = "/etc/scripts/webpid.sh"
SHELL_ACTION = "/etc/scripts/shell_action.sh"
CONF_HANDLE = "/etc/scripts/conf_handle.sh"
BOUNDARY = "x-hallorn-test-7"
MIB = 1 << 20

SUCCESS = (200, b'{"status":"success"}\n')
PARSE_ERROR = (500, b'{"message":"ParseMultipartForm error",'
                    b'"status":"internal error"}\n')
FORMFILE_ERROR = (500, b'{"message":"FormFile error",'
                       b'"status":"internal error"}\n')


def file_part(content: bytes, filename="fw.bin", name="file") -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"; '
            f'filename="{filename}"\r\nContent-Type: application/octet-stream'
            f'\r\n\r\n').encode() + content + b"\r\n"


def value_part(name: str, value: str) -> bytes:
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"'
            f'\r\n\r\n{value}\r\n').encode()


def form(*parts: bytes) -> bytes:
    return b"".join(parts) + f"--{BOUNDARY}--\r\n".encode()


def post(sandbox, path, body: bytes, token, content_type=None, timeout=60):
    """(status, body bytes, headers) of one request."""
    conn = sandbox.http(80, timeout=timeout)
    headers = {"Authorization": token, "Content-Type": content_type or
               f"multipart/form-data; boundary={BOUNDARY}"}
    conn.request("POST", path, body=body, headers=headers)
    reply = conn.getresponse()
    out = reply.status, reply.read(), reply.getheaders()
    conn.close()
    return out


def get(sandbox, path, token, timeout=30):
    conn = sandbox.http(80, timeout=timeout)
    conn.request("GET", path, headers={"Authorization": token})
    reply = conn.getresponse()
    out = reply.status, reply.read(), reply.getheaders()
    conn.close()
    return out


def curl_upload(sandbox, path, token, file, extra=()):
    """(status, body bytes) of a curl upload of the file in part "file"."""
    done = sandbox.run(["curl", "-s", "-o", "/test/reply", "-w",
                        "%{http_code}", "-H", f"Authorization: {token}",
                        *extra, "-F", f"file=@{file}",
                        "http://127.0.0.1" + path], timeout=60)
    return int(done.stdout), sandbox.read("/test/reply", text=False)


def cut_upload(sandbox, path, token, head_length: int, sent: bytes):
    """Announces a body of head_length bytes, sends part of it, goes away."""
    s = sandbox.connect(80)
    s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: {token}\r\n"
               f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               f"Content-Length: {head_length}\r\n\r\n").encode() + sent)
    time.sleep(0.3)
    s.close()


def small_tmpfs(sandbox, path, size):
    sandbox.run(["mkdir", "-p", path], check=True)
    sandbox.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                check=True)


def listing(sandbox, path):
    return sorted(sandbox.run(["ls", "-A", path], check=True).stdout.split())


def calls_since(sandbox, mark):
    return sandbox.stub_calls()[mark:]


def wait_calls(sandbox, mark, count, timeout=15):
    deadline = time.monotonic() + timeout
    while len(calls_since(sandbox, mark)) < count:
        assert time.monotonic() < deadline, calls_since(sandbox, mark)
        time.sleep(0.05)
    return calls_since(sandbox, mark)


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.stub_device_scripts()
    small_tmpfs(sandbox, UPLOAD_DIR, "8m")
    sandbox.write("/etc/speaker.conf", CONF)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/",
                         "-uploadPath", UPLOAD_DIR])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


BEFORE_BODY = [(UPGRADE, ["pre"]), (WATCH, ["stop"]),
               (WEBPID, ["start", "&"])]


@pytest.mark.parametrize("case", [
    # name, form, query, content, reset_default
    ("small", lambda c: form(value_part("resetDefault", "true"),
                             file_part(c, "C:\\\\dl\\\\fw.bin")),
     "", b"tiny firmware", "yes"),
    # Over the memory budget, with its value after the file; "yes" is no
    # form boolean.
    ("spooled", lambda c: form(file_part(c, "dir/fw.bin"),
                               value_part("resetDefault", "yes")),
     "", bytes(range(256)) * (3 * MIB // 256), "no"),
    ("query first", lambda c: form(file_part(c, "fw.bin"),
                                   value_part("resetDefault", "false")),
     "?resetDefault=T", b"query", "yes"),
], ids=lambda c: c[0])
def test_firmware_is_installed_under_its_name_and_handed_over(
        sandbox, service, case):
    _, build, query, content, reset_default = case
    _, token = service
    status, body, _ = post(sandbox, "/api/upgrade" + query, build(content),
                           token)
    assert (status, body) == SUCCESS
    assert sandbox.stub_calls() == BEFORE_BODY + [
        (UPGRADE, [UPLOAD_DIR + "/fw.bin"])]
    assert sandbox.read(UPLOAD_DIR + "/fw.bin", text=False) == content
    assert listing(sandbox, UPLOAD_DIR) == ["fw.bin"]
    conf = sandbox.read("/etc/speaker.conf")
    assert f"[upgrade]\nreset_default={reset_default}\ndate=" in conf
    assert time.strftime("date=%Y-%m-%d\n") in conf


def test_scripts_run_before_the_body_is_read(sandbox, service):
    _, token = service
    sandbox.write("/test/fw.bin", b"f" * 600_000)
    curl = sandbox.spawn(
        ["curl", "-s", "--limit-rate", "100K", "-H",
         f"Authorization: {token}", "-F", "file=@/test/fw.bin",
         "http://127.0.0.1/api/upgrade"], name="slow-upload")
    assert wait_calls(sandbox, 0, 3) == BEFORE_BODY
    assert curl.poll() is None  # still sending
    assert curl.wait(40) == 0
    assert curl.stdout() == SUCCESS[1].decode()
    assert sandbox.stub_calls()[3:] == [(UPGRADE, [UPLOAD_DIR + "/fw.bin"])]


RESTART = (WATCH, ["start", "&"])


@pytest.mark.parametrize("case", [
    ("not multipart", b'{"file":1}', "application/json", PARSE_ERROR),
    ("no file part", form(value_part("resetDefault", "1")), None,
     FORMFILE_ERROR),
    ("cut short", file_part(b"x" * 5000), None, PARSE_ERROR),
    ("name ..", form(file_part(b"x", "a/..")), None, FORMFILE_ERROR),
    ("hidden name", form(file_part(b"x", ".profile")), None, FORMFILE_ERROR),
    ("control character", form(file_part(b"x", "a\x01b")), None,
     FORMFILE_ERROR),
    ("long name", form(file_part(b"x", "n" * 256)), None, FORMFILE_ERROR),
], ids=lambda c: c[0])
def test_failed_upload_restarts_supervision_and_leaves_nothing(
        sandbox, service, case):
    _, body, content_type, want = case
    _, token = service
    status, reply, _ = post(sandbox, "/api/upgrade", body, token, content_type)
    assert (status, reply) == want
    assert sandbox.stub_calls() == BEFORE_BODY + [RESTART]
    assert listing(sandbox, UPLOAD_DIR) == []
    assert "[upgrade]" not in sandbox.read("/etc/speaker.conf")


def test_upload_over_the_free_space(sandbox, service):
    _, token = service
    sandbox.write("/test/big.bin", b"z" * (12 * MIB))
    for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
        mark = len(sandbox.stub_calls())
        assert curl_upload(sandbox, "/api/upgrade", token, "/test/big.bin",
                           extra) == PARSE_ERROR
        assert calls_since(sandbox, mark) == BEFORE_BODY + [RESTART]
        assert listing(sandbox, UPLOAD_DIR) == []


def test_refused_firmware_answers_its_exit_status(sandbox, service):
    _, token = service
    sandbox.stub(UPGRADE, exit=3)
    status, reply, _ = post(sandbox, "/api/upgrade",
                            form(file_part(b"bad image")), token)
    assert (status, reply) == (
        400, b'{"message":"exit status 3","status":"bad request"}\n')
    assert sandbox.stub_calls() == BEFORE_BODY + [
        (UPGRADE, [UPLOAD_DIR + "/fw.bin"]), RESTART]


def test_client_gone_or_body_over_the_limit(sandbox, service):
    svc, token = service
    body = form(file_part(b"y" * (4 * MIB)))
    cut_upload(sandbox, "/api/upgrade", token, len(body), body[:3 * MIB])
    assert wait_calls(sandbox, 0, 4) == BEFORE_BODY + [RESTART]
    assert listing(sandbox, UPLOAD_DIR) == []
    # Announced over the limit: refused from the head, nothing runs.
    mark = len(sandbox.stub_calls())
    s = sandbox.connect(80)
    s.sendall((f"POST /api/upgrade HTTP/1.1\r\nHost: x\r\n"
               f"Authorization: {token}\r\nContent-Length: {300 * MIB}\r\n"
               f"Content-Type: multipart/form-data; boundary={BOUNDARY}"
               "\r\n\r\n").encode())
    assert s.recv(100).startswith(b"HTTP/1.1 413 ")
    s.close()
    assert calls_since(sandbox, mark) == []
    assert svc.poll() is None


def test_upgrade_by_reference(sandbox, service):
    _, token = service
    onvif = "/etc/scripts/onvif_upgrade.sh"
    info = {"firmware": "http://10.0.0.9/fw 1.bin", "reset_default": True}
    status, reply, _ = post(sandbox, "/api/system-upgrade",
                            json.dumps(info).encode(), token,
                            "application/json")
    assert (status, reply) == SUCCESS
    assert wait_calls(sandbox, 0, 2) == [
        (UPGRADE, ["pre"]),
        (onvif, ["upgrade", "http://10.0.0.9/fw 1.bin", "yes", ">/dev/null",
                 "2>&1", "&"])]
    assert time.strftime("[upgrade]\ndate=%Y-%m-%d\n") in sandbox.read(
        "/etc/speaker.conf")
    # Refused before anything but the "pre" step runs.
    for body, want in [
            (b'{"firmware":"-oProxyCommand=x"}',
             (400, b'{"message":"invalid firmware","status":"bad request"}'
                   b'\n')),
            (b'{"firmware":"a\\nb"}',
             (400, b'{"message":"invalid firmware","status":"bad request"}'
                   b'\n')),
            (b"not json", (200, b""))]:
        mark = len(sandbox.stub_calls())
        status, reply, _ = post(sandbox, "/api/system-upgrade", body, token,
                                "application/json")
        assert (status, reply) == want
        time.sleep(0.3)
        assert calls_since(sandbox, mark) == [(UPGRADE, ["pre"])]


def test_upgrade_status_merges_both_outputs(sandbox, service):
    _, token = service
    sandbox.write(SHELL_ACTION, "#!/bin/sh\necho one\necho two >&2\n"
                  "printf 'three <&>'\nexit 1\n", mode=0o755)
    status, reply, _ = get(sandbox, "/api/get-upgrade-status", token)
    assert (status, reply) == (
        200, b'{"data":{"status":"one\\ntwo\\nthree \\u003c\\u0026\\u003e"},'
             b'"status":"success"}\n')


# Records its arguments and whether /oem/.userdata still exists.
RECORDER = """#!/usr/bin/python3 -I
import json, os, sys, time
line = json.dumps({"path": sys.argv[0], "args": sys.argv[1:],
                   "userdata": os.path.exists("/oem/.userdata"),
                   "time": time.time()}) + "\\n"
fd = os.open("/test/stub-calls.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT)
os.write(fd, line.encode())
os.close(fd)
"""


def records(sandbox):
    log = sandbox.host_path("/test/stub-calls.jsonl")
    return [json.loads(line) for line in log.read_text().splitlines()]


def test_reboot_and_reset_follow_the_reply(sandbox, service):
    _, token = service
    sandbox.write(SHELL_ACTION, RECORDER, mode=0o755)
    sandbox.write("/oem/.userdata/sip/account", "secret")
    asked = time.time()
    assert get(sandbox, "/api/reboot", token)[:2] == SUCCESS
    wait_calls(sandbox, 0, 1)
    reboot = records(sandbox)[0]
    assert reboot["args"] == ["rebootIpcAndReboot"]
    assert reboot["userdata"] and reboot["time"] - asked >= 1.9
    assert get(sandbox, "/api/reset", token)[:2] == SUCCESS
    wait_calls(sandbox, 0, 2)
    reset = records(sandbox)[1]
    # The removal has ended when the reboot starts.
    assert reset["args"] == ["rebootIpcAndReboot"] and not reset["userdata"]


EXPORTER = """#!/bin/sh
echo "$@" >> /test/conf_handle.log
[ "$1" = export_json ] && printf '{"sip":"a<b"}\\n' > /tmp/conf
[ "$1" = export_yaml ] && head -c 3000000 /dev/zero | tr '\\0' y > /tmp/conf
exit 0
"""


def test_configuration_download(sandbox, service):
    _, token = service
    sandbox.write(CONF_HANDLE, EXPORTER, mode=0o755)
    status, body, headers = get(sandbox, "/api/conf-download-json", token)
    headers = dict(headers)
    assert (status, body) == (200, b'{"sip":"a<b"}\n')
    assert headers["Content-Type"] == "application/octet-stream"
    assert headers["Content-Disposition"] == "attachment; filename= conf"
    assert headers["Content-Length"] == str(len(body))
    assert not sandbox.exists("/tmp/conf")
    status, body, _ = get(sandbox, "/api/conf-download-yaml", token)
    assert (status, len(body), set(body)) == (200, 3000000, {ord("y")})
    assert not sandbox.exists("/tmp/conf")
    # Nothing exported: the open error, still as an attachment.
    sandbox.stub(CONF_HANDLE)
    status, body, headers = get(sandbox, "/api/conf-download-json", token)
    assert (status, body) == (
        200, b'{"status":{"Op":"open","Path":"/tmp/conf","Err":2}}\n')
    assert dict(headers)["Content-Disposition"] == "attachment; filename= conf"


# Records the file's mode and content as the import script finds them.
IMPORTER = """#!/usr/bin/python3 -I
import json, os, sys
st = os.lstat("/tmp/conf")
line = json.dumps({"path": sys.argv[0], "args": sys.argv[1:],
                   "mode": oct(st.st_mode),
                   "size": st.st_size}) + "\\n"
fd = os.open("/test/stub-calls.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT)
os.write(fd, line.encode())
os.close(fd)
sys.stdout.write(OUT)
sys.exit(CODE)
"""
UNKNOWN = b'{"data":{"check":"unknown","status":""},"status":"error"}\n'


@pytest.mark.parametrize("case", [
    ("refused", "", 1, UNKNOWN),
    ("not json", "garbage", 0, UNKNOWN),
    ("json array", "[1]", 0, UNKNOWN),
    ("output", '{"check":"file_format_error"}\n', 0,
     b'{"data":{"check":"file_format_error","status":""},'
     b'"status":"error"}\n'),
    ("accepted", "", 0, b'{"status":"ok"}\n'),
], ids=lambda c: c[0])
def test_configuration_import(sandbox, service, case):
    _, out, code, want = case
    _, token = service
    sandbox.write(CONF_HANDLE, IMPORTER.replace("OUT", repr(out)).replace("CODE", str(code)),
                  mode=0o755)
    sandbox.write("/tmp/conf", "old")
    content = b"[sip]\npassword=x\n" * 200_000  # spooled: over 2 MiB
    status, reply, _ = post(sandbox, "/api/conf-upload",
                            form(file_part(content, "backup.json")), token)
    assert (status, reply) == (200, want)
    imported = records(sandbox)[0]
    assert imported["args"] == ["import"]
    assert (imported["mode"], imported["size"]) == ("0o100600", len(content))
    assert sandbox.read("/tmp/conf", text=False) == content
    assert [f for f in listing(sandbox, "/tmp") if "multipart" in f] == []
    if want != b'{"status":"ok"}\n':
        time.sleep(0.5)
        assert len(sandbox.stub_calls()) == 1
        return
    wait_calls(sandbox, 0, 3)
    assert sandbox.stub_calls()[1:] == [(SHELL_ACTION, ["showReboot"]),
                                        ("/sbin/reboot", [])]


def test_configuration_import_refusals(sandbox, service):
    _, token = service
    for body, content_type, want in [
            (b"plain", "text/plain", PARSE_ERROR),
            (form(value_part("x", "1")), None, FORMFILE_ERROR),
            (file_part(b"cut"), None, PARSE_ERROR)]:
        status, reply, _ = post(sandbox, "/api/conf-upload", body, token,
                                content_type)
        assert (status, reply) == want
    assert sandbox.stub_calls() == []
