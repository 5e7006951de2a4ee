"""System information, the AI trigger table and the video settings against
the running service: live network values on an eth0 of the sandbox, script
outputs used exactly as printed, the uptime cut, the PPPoE connection age,
the stored forms and the scripts' argument vectors and order."""
import json

import pytest

from test_auth import request
from test_network import SUCCESS, data, post
from test_onvif_settings import WATCH_RECORDER, recorded, section
from test_sip import start

CONF = ("[system]\nmodel=SPK-1\naccess_type=0\nhard_version=Ver1.1\n"
        "firmware=2.0.7\nlocation=Hall <A>\nip_assign=static\nroute=pppoe\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
GETSUBMASK = "/etc/scripts/getsubmask.sh"
SHELL_ACTION = "/etc/scripts/shell_action.sh"
WATCH = "/etc/scripts/watch.sh"
UPTIME = "/usr/local/bin/uptime"  # ahead of /usr/bin on the search path

# getsubmask.sh that prints a text per argument word (given as JSON in
# /test/getsubmask.json) and records its calls in the stub log.
GETSUBMASK_STUB = """#!/usr/bin/python3 -I
import json, os, sys
line = json.dumps({"path": %r, "args": sys.argv[1:]}) + "\\n"
fd = os.open("/test/stub-calls.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT)
os.write(fd, line.encode())
os.close(fd)
word = sys.argv[1] if len(sys.argv) > 1 else ""
sys.stdout.write(json.load(open("/test/getsubmask.json")).get(word, ""))
""" % GETSUBMASK

PRINTED = {"": "255.255.255.0\n", "primarydns": "8.8.8.8\n",
           "alternativedns": "", "uptime": "3825", "get_ip": "10.1.2.3"}


def stub_getsubmask(sandbox, printed):
    sandbox.write("/test/getsubmask.json", json.dumps(printed))
    sandbox.write(GETSUBMASK, GETSUBMASK_STUB, mode=0o755)


def stub_uptime(sandbox, printed, exit=0):
    sandbox.stub(UPTIME, stdout=printed, exit=exit)


@pytest.fixture
def device(sandbox, bin_dir):
    """eth0 with a known hardware address, two addresses and the default
    route; the PPPoE status file and the volume settings."""
    sandbox.add_interface("10.1.2.3/24", mac="02:11:22:33:44:55")
    sandbox.run(["ip", "addr", "add", "10.1.2.4/24", "dev", "eth0"],
                check=True)
    sandbox.run(["ip", "route", "add", "default", "via", "10.1.2.1"],
                check=True)
    sandbox.write("/userdata/.pppoe_status",
                  "[pppoe_status]\nip_address=100.64.0.7\n"
                  "subnet_mask=255.255.255.255\ndefault_gateway=100.64.0.1\n"
                  "online_status=online\nconnect_time=100\n")
    sandbox.write("/oem/etc/volctrl.conf",
                  "[volume]\nvolume_out=7\nvolume_in=5\nagc=1\n")
    stub_getsubmask(sandbox, PRINTED)
    stub_uptime(sandbox, " 10:35:12 up 3 days,  2:11,  2 users,  "
                "load average: 0.00, 0.01, 0.05\n")
    return start(sandbox, bin_dir, CONF)


def test_system_info_live_values_and_script_order(sandbox, device):
    svc, token = device
    # start() stubbed every device script; put ours back.
    stub_getsubmask(sandbox, PRINTED)
    got = data(sandbox, "/api/get-system-info", token)
    assert got == [
        ("product_info", [
            ("device_name", "SPK-1"), ("hard_version", "Ver1.1"),
            ("software_version", "2.0.7"), ("speaker_volume", "7"),
            # agc "1" is not "yes": the level is shown.
            ("mic_volume", "5"), ("location", "Hall <A>"),
            ("uptime", "3 days,  2:11")]),
        ("network_info", [
            ("access_type", ""), ("mac_address", "02:11:22:33:44:55"),
            ("ip_assignment", "static"), ("ip_address", "10.1.2.3"),
            ("subnet_mask", "255.255.255.0\n"),
            ("default_gateway", "10.1.2.1"),
            ("primary_dns", "8.8.8.8\n"), ("alternative_dns", "")]),
        ("pppoe_info", [
            ("ip_address", "100.64.0.7"), ("subnet_mask", "255.255.255.255"),
            ("default_gateway", "100.64.0.1"), ("online_status", "online"),
            ("primary_dns", "8.8.8.8\n"), ("alternative_dns", ""),
            ("connect_time", "1h 2m 5s"), ("route", "yes")])]
    assert sandbox.stub_calls(GETSUBMASK) == [
        [], ["primarydns"], ["alternativedns"], ["primarydns"],
        ["alternativedns"], ["uptime"]]
    assert sandbox.stub_calls(UPTIME) == [[]]
    _, body = request(sandbox, "GET", "/api/get-system-info", token=token)
    assert "Hall \\u003cA\\u003e" in body


# What `uptime` prints -> the uptime shown.
UPTIME_CASES = [
    (" 10:35:12 up 3 days,  2:11,  2 users,  load average: 0.00",
     "3 days,  2:11"),
    ("10:00:01 up 5 min,  1 user,  load average: 0.10\n", "5 min"),
    ("10:00:01 up 0 min,  0 users", "0 min"),
    ("10:00:01 up  user", ""),       # "user" too early for the cut
    ("up 12345user", ""),            # the cut is empty
    ("users first, then up 5 min", ""),
    ("10:00:01 up 5 min, load average: 0.10\n", ""),  # no "user"
    ("", ""),
]


def test_uptime_cut_and_failures(sandbox, device):
    svc, token = device
    for printed, shown in UPTIME_CASES:
        stub_uptime(sandbox, printed)
        product = dict(data(sandbox, "/api/get-system-info", token)[0][1])
        assert product["uptime"] == shown, printed
    # A failing or missing program shows nothing and the service goes on.
    stub_uptime(sandbox, "10:00 up 5 min,  1 user\n", exit=1)
    assert dict(data(sandbox, "/api/get-system-info",
                     token)[0][1])["uptime"] == ""
    sandbox.remove(UPTIME)
    sandbox.run(["rm", "-f", "/usr/bin/uptime"], check=True)
    assert dict(data(sandbox, "/api/get-system-info",
                     token)[0][1])["uptime"] == ""
    assert svc.poll() is None


def test_pppoe_connection_age(sandbox, device, bin_dir):
    svc, token = device
    # connect_time is 100: the printed seconds since boot, used only when
    # the whole output is a number.
    for printed, shown in (("3825\n", "0h 0m 0s"), ("0", "0h 0m 0s"),
                           ("-5", "0h -1m -45s"), ("", "0h 0m 0s")):
        stub_getsubmask(sandbox, dict(PRINTED, uptime=printed))
        pppoe = dict(data(sandbox, "/api/get-system-info", token)[2][1])
        assert pppoe["connect_time"] == shown, printed
    # Without a connection start the script is not asked.
    svc.stop()
    sandbox.write("/userdata/.pppoe_status",
                  "[pppoe_status]\nconnect_time=0\n")
    sandbox.remove("/test/stub-calls.jsonl")
    svc, token = start(sandbox, bin_dir, CONF + "[system]\nroute=PPPoE\n")
    stub_getsubmask(sandbox, PRINTED)
    pppoe = dict(data(sandbox, "/api/get-system-info", token)[2][1])
    assert (pppoe["connect_time"], pppoe["route"]) == ("0h 0m 0s", "no")
    assert ["uptime"] not in sandbox.stub_calls(GETSUBMASK)


def ai_item(name, **value):
    return {"name": name, "value": value}


def test_ai_table_round_trip(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + "[ai_settings]\n"
                       "ai_02=old\nother=1\n")
    items = [
        ai_item("ai_0A", call={"num": "1001", "line": None},
                http=["http://a/?x=1&y=<2>"], relay=3,
                screen={"id": 2, "duration": 10}),
        ai_item("ai_01"),
        ai_item("ai_25", relay=1),      # stored, never read back
        ai_item("ai_24", http=None, screen={"id": 7}),
    ]
    assert post(sandbox, token, "/api/set-ai-info",
                {"enable": True, "aiItem": items}) == SUCCESS
    # The section is replaced whole; values are compact JSON with the four
    # members always present.
    assert section(sandbox.read("/etc/speaker.conf"), "ai_settings") == [
        "enable=yes",
        'ai_0A={"call":{"num":"1001","line":null},'
        '"http":["http://a/?x=1\\u0026y=\\u003c2\\u003e"],"relay":3,'
        '"screen":{"id":2,"duration":10}}',
        'ai_01={"call":null,"http":null,"relay":null,"screen":null}',
        'ai_25={"call":null,"http":null,"relay":1,"screen":null}',
        'ai_24={"call":null,"http":null,"relay":null,'
        '"screen":{"id":7,"duration":null}}']
    assert sandbox.stub_calls(SHELL_ACTION) == [["ai", "restart"]]
    got = data(sandbox, "/api/get-ai-info", token)
    assert got[0] == ("enable", True)
    # Ascending hexadecimal names: ai_01, ai_0A, ai_24.
    assert [dict(item)["name"] for item in got[1][1]] == [
        "ai_01", "ai_0A", "ai_24"]
    _, body = request(sandbox, "GET", "/api/get-ai-info", token=token)
    assert json.loads(body)["data"]["aiItem"][1] == {
        "name": "ai_0A", "value": {
            "call": {"num": "1001", "line": None},
            "http": ["http://a/?x=1&y=<2>"], "relay": 3,
            "screen": {"id": 2, "duration": 10}}}
    # An empty table.
    assert post(sandbox, token, "/api/set-ai-info", {}) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "ai_settings") == [
        "enable=no"]
    assert data(sandbox, "/api/get-ai-info", token) == [
        ("enable", False), ("aiItem", [])]


# Item names refused before the table is touched.
REFUSED_NAMES = ["", "ai\n01", "ai_01\r", "ai\t1", "a\u0000", "a\u007f",
                 " ai_01", "ai_01 ", "-", "a`b\"", 'x"""`y']


def test_ai_refusals_and_a_corrupt_entry(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + "[ai_settings]\n"
                       "enable=yes\nai_03={\"relay\":2}\n")
    before = sandbox.read("/etc/speaker.conf")
    for name in REFUSED_NAMES:
        body = {"enable": False,
                "aiItem": [ai_item("ai_01"), ai_item(name, relay=1)]}
        status, reply = post(sandbox, token, "/api/set-ai-info", body)
        assert status == 400 and '"status":"bad request"' in reply, name
    # Undecodable bodies answer nothing at all.
    for body in ("not json", '{"aiItem":[{"value":{"relay":"1"}}]}',
                 '{"enable":"yes"}'):
        assert request(sandbox, "POST", "/api/set-ai-info", body,
                       token) == (200, ""), body
    assert sandbox.read("/etc/speaker.conf") == before
    assert sandbox.stub_calls(SHELL_ACTION) == []
    assert data(sandbox, "/api/get-ai-info", token) == [
        ("enable", True), ("aiItem", [[
            ("name", "ai_03"),
            ("value", [("call", None), ("http", None), ("relay", 2),
                       ("screen", None)])]])]
    # A stored entry that is no JSON item: no reply body, a line on the
    # service's standard output.
    assert post(sandbox, token, "/api/update-value", {
        "section": "ai_settings", "key": "ai_10",
        "value": "{broken"}) == SUCCESS
    assert request(sandbox, "GET", "/api/get-ai-info",
                   token=token) == (200, "")
    svc.wait_for("JSON 反序列化失败：", stream="stdout")


def test_video_settings(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + "[ipc]\nexternal_ipc=1\n"
                       "url=3\npayload=96\nmtu=x\nrtsp_access=true\n")
    sandbox.write(WATCH, WATCH_RECORDER, mode=0o755)
    stub_getsubmask(sandbox, dict(PRINTED, get_ip="10.1.2.3\n"))
    assert data(sandbox, "/api/get-video", token) == [
        ("external_ipc", True), ("external_url", ""), ("url", 3),
        ("payload", 96), ("mtu", 0), ("rtsp_access", False),
        ("master_rtsp_url", "rtsp://10.1.2.3\n:8554/stream1"),
        ("slave_rtsp_url", "rtsp://10.1.2.3\n:8554/stream2")]
    before = sandbox.read("/etc/speaker.conf")
    camera = "rtsp://cam/a?b=1&c=2"
    assert post(sandbox, token, "/api/set-video", {
        "external_ipc": True, "external_url": camera, "url": 5,
        "payload": 97, "mtu": 1400, "rtsp_access": True}) == SUCCESS
    conf = sandbox.read("/etc/speaker.conf")
    assert section(conf, "ipc") == [
        "external_ipc=yes", "url=" + camera, "payload=97", "mtu=1400",
        "rtsp_access=yes"]
    stop, begin = recorded(sandbox, WATCH)
    assert (stop["args"], begin["args"]) == (["stop"], ["start", "&"])
    assert stop["conf"] == before and begin["conf"] == conf
    assert begin["time"] - stop["time"] >= 1.0
    # action.sh applies the saved settings before the supervision returns.
    assert [c for c in sandbox.stub_calls() if c[0] != GETSUBMASK] == [
        (WATCH, ["stop"]), ("/etc/scripts/action.sh", ["set_rtsp"]),
        (WATCH, ["start", "&"])]
    got = dict(data(sandbox, "/api/get-video", token))
    assert (got["url"], got["external_url"]) == (0, camera)
    assert post(sandbox, token, "/api/set-video", {
        "external_url": camera, "url": -7}) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "ipc")[:2] == [
        "external_ipc=no", "url=-7"]
    got = dict(data(sandbox, "/api/get-video", token))
    assert (got["url"], got["external_url"]) == (-7, "")
    # Refused or undecodable bodies stop nothing.
    calls = len(sandbox.stub_calls())
    assert post(sandbox, token, "/api/set-video", {
        "external_ipc": True, "external_url": "a\nb"}) == (200, "")
    assert post(sandbox, token, "/api/set-video",
                {"url": "5"}) == (200, "")
    assert len(sandbox.stub_calls()) == calls


def test_logo_and_icon_served_without_a_token(sandbox, bin_dir):
    start(sandbox, bin_dir, CONF)
    images = {"/api/logo": ("/etc/logo/logo.png", "image/png",
                            b"\x89PNG\r\n\x1a\n\x00\xff"),
              "/api/favicon": ("/etc/logo/favicon.ico", "image/x-icon",
                               b"\x00\x00\x01\x00")}
    for path, (file, content_type, data_bytes) in images.items():
        sandbox.write(file, data_bytes)
        conn = sandbox.http(80)
        conn.request("GET", path)
        reply = conn.getresponse()
        assert (reply.status, reply.read()) == (200, data_bytes), path
        assert reply.headers["Content-Type"] == content_type
        assert reply.headers["Content-Length"] == str(len(data_bytes))
        # An unreadable file: the plain-text error, for both images.
        sandbox.remove(file)
        conn = sandbox.http(80)
        conn.request("GET", path)
        reply = conn.getresponse()
        assert (reply.status, reply.read()) == (
            500, b"Failed to read logo file\n"), path
        assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
