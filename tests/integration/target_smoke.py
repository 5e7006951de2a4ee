"""Smoke run of a build for another processor (through HALLORN_EMULATOR):
the main paths of hallorn, inival and ipannounce on a private device, with
the saved configuration files compared byte for byte with those of the
development machine's build (HALLORN_REFERENCE_BIN).

Run explicitly (the native suite collects test_*.py only), e.g.:
  HALLORN_BIN=build-armhf/bin HALLORN_EMULATOR=qemu-arm-static \\
  HALLORN_REFERENCE_BIN=build/bin python3 -m pytest -q -s target_smoke.py
"""
import http.client
import json
import pathlib
import re
import subprocess
import time

from sandbox import status_kib
from test_auth import login, request
from test_broadcast import packet
from test_ipannounce import (ALWAYS, MPG123, SOUNDS, announced, ifconfig,
                             logged, recorded_calls, speaker)
from test_screen import (FONT, SCREEN, captured, frames, text_frame,
                         wait_bytes)

DEVELOPMENT_CONF = pathlib.Path(__file__).resolve().parents[2] / "docs/etc"
# Where the device keeps each file of the development configuration.
DEVICE_FILES = {"speaker.conf": "/etc/speaker.conf",
                "volctrl.conf": "/oem/etc/volctrl.conf",
                "schedule.conf": "/oem/etc/schedule.conf"}
AMIXER = "/usr/bin/amixer"
GROUP, PORT = "239.255.100.3", 8301
# Start-up under an emulator takes seconds; every wait ends on state.
SLOW = 120
SUCCESS = (200, '{"status":"success"}\n')

# Saves whose files do not depend on time, salts or the machine, and the
# reads that show them back.
SAVES = [
    ("/api/set-language", {"language": "zh"}),
    ("/api/update-value",
     {"section": "system", "key": "location", "value": "Hall 3 = B:2 \u00e9"}),
    ("/api/set-volume", {"masterVolume": {"volume_out": 5, "volume_in": -1}}),
    ("/api/set-vc-multicast", {"enable": True, "choose_channel": 3,
                               "tableData": [
                                   {"channel": 11,
                                    "multicast_address": "239.255.100.50",
                                    "multicast_port": 8400}]}),
    ("/api/set-call-to-screen",
     {"mode": "callBoth", "bg_color": "00FF00", "priority": 2}),
]
READS = ["/api/get-language", "/api/get-location-info", "/api/get-volume",
         "/api/get-vc-multicast", "/api/get-call-to-screen"]


def prepare_device(sb):
    """The development configuration as the device's files, Redis, stubbed
    device scripts and tools, the screen's fonts and its serial line."""
    sb.start_redis()
    sb.stub_device_scripts()
    for name, path in DEVICE_FILES.items():
        sb.write(path, (DEVELOPMENT_CONF / name).read_bytes())
    sb.run(["mkdir", "-p", "/usr/share/font"], check=True)
    for name in ("droidsans.ttf", "wqymicroheimono.ttf"):
        sb.run(["ln", "-s", FONT, "/usr/share/font/" + name], check=True)
    screen = sb.spawn(["/usr/bin/python3", "-c", SCREEN], name="screen")
    deadline = time.monotonic() + 10
    while not sb.exists("/dev/ttyS0"):
        assert time.monotonic() < deadline and screen.poll() is None
        time.sleep(0.02)


def start_hallorn(sb, argv):
    """hallorn started; returns it and the seconds to its first answer."""
    began = time.monotonic()
    svc = sb.spawn([*argv, "-configPath", "/etc/"], name="hallorn")
    deadline = began + SLOW
    while True:
        try:
            got = request(sb, "GET", "/api/get-model-info")
            if got[0] == 200:
                break
        except (OSError, http.client.HTTPException):
            pass
        assert svc.poll() is None, svc.stderr()[-4000:]
        assert time.monotonic() < deadline, "no answer after %ss" % SLOW
        time.sleep(0.1)
    assert got == (200, '{"data":{"model":"PW84-R"},"status":"success"}\n')
    return svc, time.monotonic() - began


def save_and_read(sb, token):
    """The saves, then the reads' replies; the saved files' bytes."""
    for path, body in SAVES:
        assert request(sb, "POST", path, json.dumps(body), token) == SUCCESS, \
            path
    reads = {path: request(sb, "GET", path, token=token) for path in READS}
    files = {path: sb.read(path, text=False) for path in DEVICE_FILES.values()}
    return reads, files


def api_channel(sb):
    return sb.redis_cli("LRANGE", "api-channel", "0", "-1").splitlines()


def wait_list(sb, key, want, timeout=SLOW):
    deadline = time.monotonic() + timeout
    while (got := sb.redis_cli("LRANGE", key, "0", "-1").splitlines()) != want:
        assert time.monotonic() < deadline, (key, got, want)
        time.sleep(0.05)


def errors(svc):
    """The messages of the error lines a program logged, sorted."""
    return sorted(re.findall(r'level=(?:error|fatal) msg=(".*?[^\\]"|\S+)',
                             svc.stderr()))


def test_service(sandbox, second_sandbox, program, reference_bin_dir):
    prepare_device(sandbox)
    svc, started_in = start_hallorn(sandbox, program("hallorn"))
    idle_kib = status_kib(svc, "VmRSS")
    load = pathlib.Path("/proc/loadavg").read_text().split()[:3]
    print(f"\nhallorn {' '.join(program('hallorn'))}: first answer after "
          f"{started_in:.2f} s, VmRSS at idle {idle_kib} KiB "
          f"(load {' '.join(load)})")

    # Login with the default account, settings saved and read back.
    token = login(sandbox, "admin", "admin")
    reads, files = save_and_read(sandbox, token)
    assert reads["/api/get-language"] == (
        200, '{"data":{"language":"zh"},"status":"success"}\n')
    speaker_conf = files["/etc/speaker.conf"].decode()
    assert "language=zh\n" in speaker_conf
    assert "location=Hall 3 = B:2 \u00e9\n" in speaker_conf
    assert "channel_11=239.255.100.50\nchannel_11_port=8400\n" in speaker_conf

    # A device command reaches the device bus.
    sandbox.redis_cli("DEL", "api-channel")
    assert request(sandbox, "GET", "/api/relay?action=on&duration=5") == (
        200, '{"status":200}\n')
    assert api_channel(sandbox) == [
        '{"type":"relay","action":"on","data":{"duration":5}}']

    # The saved broadcast channel listens; its volume packet sets amixer.
    svc.wait_for(rf"Listening on {GROUP}:{PORT} \.\.\.", timeout=SLOW)
    assert sandbox.stub_calls(AMIXER) == [["-q", "sset", "'Master',0", "88"]]
    sandbox.send_multicast(GROUP, PORT, packet(1, 5, 60))
    calls = sandbox.wait_stub_calls(AMIXER, 2, timeout=SLOW)
    assert calls[1] == ["-q", "sset", "'Master',0", "60"]
    wait_list(sandbox, "writelog-channel",
              ["VolumeControl,FixedVolume,Volume:60"])

    # The screen: the information page of start-up, then a text in UTF-16
    # big-endian, beyond the Basic Latin block.
    info_end = wait_bytes(sandbox, bytes.fromhex("EE B1 19 00 02 00 02 FF FF")
                          + b"\xff\xfc\xff\xff", timeout=SLOW)
    start_up = frames(captured(sandbox)[:info_end])
    assert text_frame("Model: PW84-R", "00 03 00 01") in start_up
    assert text_frame("Version: 1.0.0", "00 03 00 02") in start_up
    text = "Gate 7 \u00e9\u4e2d\u6587"
    assert request(sandbox, "POST", "/api/screen", json.dumps(
        {"action": "display", "content": text, "duration": 0,
         "priority": 1})) == SUCCESS
    wait_bytes(sandbox, text_frame(text), after=info_end, timeout=SLOW)

    busy_kib = status_kib(svc, "VmRSS")
    print(f"hallorn VmRSS after the run {busy_kib} KiB")
    assert svc.stop(timeout=30) == 0

    # The same saves by the reference build write the same bytes.
    prepare_device(second_sandbox)
    reference, _ = start_hallorn(second_sandbox,
                                 program("hallorn", reference_bin_dir))
    token = login(second_sandbox, "admin", "admin")
    assert save_and_read(second_sandbox, token) == (reads, files)
    assert reference.stop(timeout=30) == 0
    # Whatever the development configuration makes a build report, the
    # other reports the same.
    assert errors(svc) == errors(reference)
    for path in DEVICE_FILES.values():
        assert files[path] != (DEVELOPMENT_CONF / pathlib.Path(path).name
                               ).read_bytes(), path


INI = ("# device\n[system]\nmodel = PW84-R\nname = \"John Smith\"\n"
       "ip=10.0.0.2\nuri=%(ip)s:5060\nlocation = Caf\u00e9 \u00fc  \n")
# (arguments, what it prints); run in this order on one file.
INIVAL_STEPS = [
    (["get", "system", "model"], "PW84-R"),
    (["get", "system", "uri"], "10.0.0.2:5060"),
    (["get", "system", "location"], "Caf\u00e9 \u00fc"),
    (["set", "system", "volume", "7"], ""),
    (["set", "system", "banner", "line1\nline2"], ""),
    (["set", "display", "text", "Gr\u00fc\u00dfe \u4e2d\u6587\xa0!"], ""),
    (["get", "display", "text"], "Gr\u00fc\u00dfe \u4e2d\u6587\xa0!"),
    (["get", "system", "banner"], "line1\nline2"),
]
INI_AFTER = ("# device\n[system]\nmodel=PW84-R\nname=John Smith\nip=10.0.0.2\n"
             "uri=%(ip)s:5060\nlocation=Caf\u00e9 \u00fc\nvolume=7\n"
             "banner=\"\"\"line1\nline2\"\"\"\n\n[display]\n"
             "text=Gr\u00fc\u00dfe \u4e2d\u6587\xa0!\n\n")


def test_inival(sandbox, program, reference_bin_dir):
    results = []
    for label, argv in (("target", program("inival")),
                        ("reference", program("inival", reference_bin_dir))):
        path = f"/tmp/{label}.conf"
        sandbox.write(path, INI)
        printed = []
        for args, _ in INIVAL_STEPS:
            done = sandbox.run([*argv, path, *args], timeout=SLOW)
            assert done.returncode == 0, (label, args, done.stderr)
            assert "level=error" not in done.stderr, (label, done.stderr)
            printed.append(done.stdout)
        results.append((printed, sandbox.read(path, text=False)))
    assert results[0] == results[1]
    assert results[0][0] == [out for _, out in INIVAL_STEPS]
    assert results[0][1] == INI_AFTER.encode()


def test_ipannounce(sandbox, program):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.stub(MPG123)
    sandbox.stub("/sbin/ifconfig", stdout=ifconfig("192.168.1.100"))
    sandbox.write(f"{SOUNDS}/en/dian.mp3", b"")
    sandbox.write("/oem/etc/volctrl.conf", ALWAYS)
    sandbox.write("/etc/speaker.conf", speaker(account_info_1="yes"))
    try:
        done = sandbox.run(program("ipannounce"), timeout=SLOW)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"ipannounce still running: {e.stderr}") from e
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert recorded_calls(sandbox) == announced("192.168.1.100")
    assert sandbox.redis_cli("LRANGE", "writelog-channel", "0", "-1"
                             ).splitlines() == logged("192.168.1.100")
