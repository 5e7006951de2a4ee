"""The serial screen of the PW84-R, against the running service: the raw
bytes on a pseudo-terminal standing in for /dev/ttyS0, driven through the
screen API and by call and trigger events on Redis."""
import json
import time

from test_auth import login, request

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
CAPTURE = "/test/screen.bin"


def screen_line(capture=CAPTURE, stamped=False):
    """The screen's end of the line: a pseudo-terminal whose other end is
    /dev/ttyS0, left in its default (cooked) settings so that only the
    service's own settings decide what reaches the screen. Every byte read
    is appended to the capture; stamped, each read as its monotonic time
    (double), its length and its bytes."""
    record = ('struct.pack("<dI", time.monotonic(), len(data)) + data'
              if stamped else "data")
    return f"""
import os, pty, struct, time
master, slave = pty.openpty()
os.symlink(os.ttyname(slave), "/dev/ttyS0")
with open({capture!r}, "ab", buffering=0) as out:
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        out.write({record})
"""


SCREEN = screen_line()
CONF = ("[system]\nmodel={model}\nfirmware=2.0.1\nis24hourclock=yes\n"
        "access_type=0\n[api]\nauth_enable=no\nscreen_enable={enable}\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[screen_ctrl]\nalarm=3\n")
PRESETS = {"screenItems": [
    {"id": 3, "name": "alarm", "content": "FIRE", "bgColor": "FF0000",
     "isFlash": False, "duration": 0, "action": "", "priority": 1}]}
END = b"\xff\xfc\xff\xff"
CLOCK_PAGE = bytes.fromhex("EE B1 00 00 01") + END
SUCCESS = (200, '{"status":"success"}\n')
NOT_ALLOWED = (200, '{"status":"Parameters Not Allowed"}\n')


def text_frame(text, address="00 02 00 02"):
    return (bytes.fromhex("EE B1 10" + address) + text.encode("utf-16-be")
            + END)


def start(sandbox, bin_dir, model="PW84-R", enable="yes", screen=SCREEN):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/usr/share/font"], check=True)
    for name in ("droidsans.ttf", "wqymicroheimono.ttf"):
        sandbox.run(["ln", "-s", FONT, "/usr/share/font/" + name], check=True)
    sandbox.write("/etc/speaker.conf", CONF.format(model=model, enable=enable))
    sandbox.write("/oem/etc/volctrl.conf",
                  '[priority]\nvalue={"mebers":[{"priority":1,"name":"SIP"}]}\n')
    sandbox.write("/oem/etc/schedule.conf",
                  "[screen_preset]\ndata=" + json.dumps(PRESETS) + "\n")
    screen = sandbox.spawn(["/usr/bin/python3", "-c", screen], name="screen")
    deadline = time.monotonic() + 10
    while not sandbox.exists("/dev/ttyS0"):
        assert time.monotonic() < deadline and screen.poll() is None
        time.sleep(0.02)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc


def captured(sandbox):
    path = sandbox.host_path(CAPTURE)
    return path.read_bytes() if path.exists() else b""


def wait_bytes(sandbox, wanted, after=0, timeout=15):
    """Waits until `wanted` appears in the capture beyond offset `after`;
    returns the offset just past it."""
    deadline = time.monotonic() + timeout
    while True:
        data = captured(sandbox)
        at = data.find(wanted, after)
        if at >= 0:
            return at + len(wanted)
        assert time.monotonic() < deadline, (wanted.hex(" "), data.hex(" "))
        time.sleep(0.05)


def frames(data):
    """The capture cut into frames at each closing sequence."""
    return [f + END for f in data.split(END)[:-1]]


def test_raw_bytes_of_start_up_api_and_a_line_feed(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    # Start-up: the AM/PM icon in 24-hour mode, the information page, the
    # clock page, and the clock's ASCII digits.
    info_end = wait_bytes(sandbox, bytes.fromhex("EE B1 19 00 02 00 02 FF FF")
                          + END, timeout=20)
    start_up = frames(captured(sandbox)[:info_end])
    assert start_up[0] == bytes.fromhex("EE B1 23 00 01 00 07 02") + END
    assert text_frame("Model: PW84-R", "00 03 00 01") in start_up
    assert text_frame("Version: 2.0.1", "00 03 00 02") in start_up
    assert bytes.fromhex("EE B1 00 00 03") + END in start_up
    assert start_up[-2] == CLOCK_PAGE
    seconds = [f for f in start_up if f.startswith(bytes.fromhex(
        "EE B1 10 00 01 00 03"))]
    assert seconds and all(len(f) == 13 and f[7:9].isdigit() for f in seconds)

    # A line feed and U+0A0A pass as they are: no CR is added on the line.
    text = "A\nB\u0a0a"
    assert request(sandbox, "POST", "/api/screen", json.dumps(
        {"action": "display", "content": text, "duration": 0,
         "priority": 1})) == SUCCESS
    after = wait_bytes(sandbox, text_frame(text), after=info_end)
    assert b"\r" not in captured(sandbox)[info_end:after]
    # Replies do not wait for the screen; the text stays until cancelled.
    token = login(sandbox, "boss", "pw")
    assert request(sandbox, "GET", "/api/cancel-text", token=token) == SUCCESS
    after = wait_bytes(sandbox, CLOCK_PAGE, after=after)
    # The start page, only for the device's own callers.
    assert request(sandbox, "GET", "/api/show-start",
                   host="127.0.0.1") == SUCCESS
    wait_bytes(sandbox, bytes.fromhex("EE B1 00 00 00") + END, after=after)
    assert request(sandbox, "GET", "/api/show-start",
                   host="127.0.0.1:80") == (200, '{"status":"403"}\n')
    svc.stop()
    assert "level=error" not in svc.stderr()


def test_call_and_trigger_events(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    assert request(sandbox, "POST", "/api/set-call-to-screen", json.dumps(
        {"mode": "callBoth", "bg_color": "00FF00", "priority": 2}),
        token=token) == SUCCESS
    after = wait_bytes(sandbox, CLOCK_PAGE, timeout=20)  # information page
    redis = sandbox.redis()
    redis.command("PUBLISH", "session-channel", json.dumps(
        {"type": "CALL_INCOMING", "peeruri": "sip:1001@192.0.2.7:5060",
         "peerdisplayname": "Alice", "direction": "incoming"}))
    redis.command("PUBLISH", "session-channel", json.dumps(
        {"type": "CALL_CLOSED", "peeruri": "sip:1001@192.0.2.7:5060"}))
    shown = wait_bytes(sandbox, text_frame("Alice<1001>"), after=after)
    assert bytes.fromhex("EE B1 18 00 02 00 01 07 E0") + END in \
        captured(sandbox)[after:shown]
    after = wait_bytes(sandbox, CLOCK_PAGE, after=shown)
    # Triggers by name: "alarm" is no field name; "Alarm" shows preset 3.
    redis.command("PUBLISH", "screen-channel",
                  json.dumps({"name": "alarm", "action": "On"}))
    redis.command("PUBLISH", "screen-channel",
                  json.dumps({"name": "Alarm", "action": "On"}))
    shown = wait_bytes(sandbox, text_frame("FIRE"), after=after)
    # A text of lower priority (-1 is more important) replaces it.
    assert request(sandbox, "GET",
                   "/api/screen?action=display&content=%E4%B8%AD&duration=1"
                   ) == SUCCESS
    after = wait_bytes(sandbox, text_frame("\u4e2d"), after=shown)
    wait_bytes(sandbox, CLOCK_PAGE, after=after)
    redis.close()
    svc.stop()
    assert "level=error" not in svc.stderr()


def test_screen_command_rules(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, model="X1")
    cases = [
        ("GET", "/api/screen?action=display&content=", None, NOT_ALLOWED),
        ("GET", "/api/screen?action=display&content=" + "a" * 65, None,
         NOT_ALLOWED),
        ("GET", "/api/screen?action=display&content=" + "%E4%B8%AD" * 64,
         None, SUCCESS),
        ("GET", "/api/screen?action=display&content=a&duration=-1", None,
         NOT_ALLOWED),
        ("GET", "/api/screen?content=a", None, NOT_ALLOWED),
        ("GET", "/api/screen?action=other", None, SUCCESS),
        ("POST", "/api/screen", '{"action":"other"}', NOT_ALLOWED),
        ("POST", "/api/screen", "not json", NOT_ALLOWED),
        ("POST", "/api/screen", '{"action":"cancel","priority":3}', SUCCESS),
        ("POST", "/api/screen", '{"action":"display","content":"Hi"}',
         SUCCESS),
    ]
    for method, path, body, want in cases:
        assert request(sandbox, method, path, body) == want, path
    # Another model: the screen-model routes fall through to the front end,
    # and nothing is written to a serial port.
    status, body = request(sandbox, "POST", "/api/set-text",
                           '{"content":"Hi"}')
    assert '"status"' not in body, (status, body)
    assert captured(sandbox) == b""
    svc.stop()
    # Only the undecodable body is logged as an error.
    assert svc.stderr().count("level=error") == 1


def test_switched_off(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, enable="no")
    assert request(sandbox, "GET", "/api/screen?action=display&content=Hi") \
        == (200, '{"status":403}\n')
    svc.stop()
