"""The simulated device of scripts/run.sh, started the way run.sh does
(nested in the test's sandbox, on other ports): the control process
carries out API commands, calls reach session-channel, the screen's frames
become a picture, the configuration scripts export and import."""
import json
import pathlib
import signal
import time

from test_auth import login

REPO = pathlib.Path(__file__).resolve().parents[2]
HTTP_PORT = 18080


def wait(check, what, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, f"{what} after {timeout}s"
        time.sleep(0.1)


def start_device(sandbox, bin_dir):
    run = sandbox.spawn(
        ["bash", REPO / "scripts" / "run.sh"], name="run.sh",
        env={"HALLORN_RUN_BIN": bin_dir, "HTTP_PORT": HTTP_PORT,
             "HTTPS_PORT": HTTP_PORT + 1},
        cwd=REPO)
    run.wait_for(r"Stop with Ctrl-C", stream="stdout", timeout=60)
    home = sandbox.redis_cli("GET", "sim-home")
    assert home.startswith("/tmp/hallorn-device-")
    return run, home


def in_device(sandbox, home, argv, **kw):
    """Runs a program inside the device's mount and pid namespaces and
    root, with the environment the device's scripts get."""
    pid = sandbox.run(["pgrep", "-f", "devsim.py"]).stdout.split()[0]
    env = dict(line.split("=", 1) for line in sandbox.read(
        f"/proc/{pid}/environ").split("\0") if "=" in line)
    return sandbox.run(["nsenter", "-t", pid, "-m", "-p", "-r",
                        *map(str, argv)], env=env, **kw)


def device_state(sandbox, home):
    # The simulator writes its state file on the device's first change.
    try:
        return json.loads(sandbox.read(f"{home}/state/device.json") or "{}")
    except FileNotFoundError:
        return {}


def screen_model(sandbox, home):
    return json.loads(sandbox.read(f"{home}/screen.json"))


def frame(kind, address, payload=b""):
    return b"\xee" + kind + address + payload + b"\xff\xfc\xff\xff"


def test_the_simulated_device(sandbox, bin_dir):
    run, home = start_device(sandbox, bin_dir)
    try:
        # The state reads before any script has written it, as a newcomer
        # tries first.
        for command in ("state", "events"):
            done = in_device(sandbox, home,
                             [REPO / "device" / "sim", command])
            assert done.returncode == 0, done.stderr
        assert isinstance(json.loads(in_device(
            sandbox, home, [REPO / "device" / "sim", "state"]).stdout), dict)

        token = login(sandbox_port(sandbox), "admin", "admin")

        # A relay command through the API reaches the simulated relay.
        conn = sandbox.http(HTTP_PORT)
        conn.request("GET", "/api/relay?action=on&duration=30",
                     headers={"Authorization": token})
        reply = conn.getresponse()
        assert reply.read() == b'{"status":200}\n'
        wait(lambda: device_state(sandbox, home).get("relay", {}).get(
            "state") == "on", "relay on")

        # The screen shows the device information, then the clock.
        wait(lambda: screen_model(sandbox, home)["page"] == "clock",
             "the clock page", timeout=20)
        assert screen_model(sandbox, home)["controls"]["3.1"]["text"] == \
            "Model: PW84-R"

        # An incoming call by hand is announced on session-channel and
        # shows up as the account's call state.
        with sandbox.redis() as sub:
            sub.subscribe("session-channel")
            sandbox.run(["/usr/bin/python3", REPO / "device" / "sim", "call",
                         "1001", "Front", "door"], check=True)
            channel, message = sub.next_message(timeout=10)
        assert json.loads(message) == {
            "type": "CALL_INCOMING", "peeruri": "sip:1001@127.0.0.1",
            "peerdisplayname": "Front door", "direction": "incoming"}
        assert json.loads(sandbox.redis_cli(
            "GET", "baresip-call-status-1000-127.0.0.1")) == {
                "status": "ringing"}
        # hallorn's screen driver shows the caller: the picture follows.
        wait(lambda: (lambda m: m["page"] == "text" and m["controls"].get(
            "2.2", {}).get("text") == "Front door")(
                screen_model(sandbox, home)), "caller on the screen")
        sandbox.run(["/usr/bin/python3", REPO / "device" / "sim", "hangup"],
                    check=True)
        wait(lambda: "1001,1000,0,incoming,missed" in sandbox.read(
            f"{home}/userdata/cdr.csv"), "call record")
        wait(lambda: screen_model(sandbox, home)["page"] == "clock",
             "the clock after the call")

        # The screen's frames, written to the serial port as hallorn's
        # driver writes them, become the picture and its model.
        text = "Front door<1001>".encode("utf-16-be")
        frames = (frame(b"\xb1\x00", b"\x00\x02")
                  + frame(b"\xb1\x18", b"\x00\x02\x00\x01", b"\xf8\x00")
                  + frame(b"\xb1\x10", b"\x00\x02\x00\x02", text))
        before = sandbox.read(f"{home}/screen.png", text=False)
        assert before.startswith(b"\x89PNG")

        def shown():
            return screen_model(sandbox, home)["controls"].get(
                "2.2", {}).get("text") == "Front door<1001>"
        # hallorn's clock writes to the same line meanwhile: a frame of
        # ours cut by one of its frames is sent again.
        for attempt in range(3):
            in_device(sandbox, home, ["/usr/bin/python3", "-c",
                                      "import sys; open('/dev/ttyS0', 'wb')"
                                      ".write(bytes.fromhex(sys.argv[1]))",
                                      frames.hex()], check=True)
            try:
                wait(shown, "screen text", timeout=5 if attempt < 2 else 15)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        model = screen_model(sandbox, home)
        assert model["page"] == "text"
        assert model["controls"]["2.1"]["bg"] == "#FF0000"
        after = sandbox.read(f"{home}/screen.png", text=False)
        assert after.startswith(b"\x89PNG") and after != before

        # The configuration leaves and comes back through the device's
        # script, as a backup and restore do.
        export = in_device(sandbox, home, ["/etc/scripts/conf_handle.sh",
                                           "export_json"], check=True)
        assert export.stdout == ""
        conf = json.loads(in_device(sandbox, home, ["cat", "/tmp/conf"],
                                    check=True).stdout)
        assert conf["speaker.conf"]["system"]["model"] == "PW84-R"
        conf["speaker.conf"]["system"]["location"] = "Back office"
        in_device(sandbox, home, ["/usr/bin/python3", "-c",
                                  "import sys; open('/tmp/conf', 'w')"
                                  ".write(sys.argv[1])", json.dumps(conf)],
                  check=True)
        imported = in_device(sandbox, home, ["/etc/scripts/conf_handle.sh",
                                             "import"], check=True)
        assert imported.stdout == ""
        assert "location=Back office" in sandbox.read(
            f"{home}/etc/speaker.conf")
        in_device(sandbox, home, ["/usr/bin/python3", "-c",
                                  "open('/tmp/conf', 'w').write('x: [')"],
                  check=True)
        refused = in_device(sandbox, home, ["/etc/scripts/conf_handle.sh",
                                            "import"], check=True)
        assert json.loads(refused.stdout)["check"] == "file_format_error"
    finally:
        run.signal(signal.SIGINT, group=True)  # Ctrl-C
        assert run.wait(30) == 0, run.stdout()[-2000:]
    assert "device: stopped" in run.stdout()


def test_the_simulated_device_speaks(sandbox, bin_dir):
    """An announcement reaches the simulated URL player, which fetches the
    service's audio, notes what it played and shows it on the screen until
    it is stopped."""
    run, home = start_device(sandbox, bin_dir)
    try:
        token = login(sandbox_port(sandbox), "admin", "admin")
        conn = sandbox.http(HTTP_PORT)
        conn.request("POST", "/api/play-announcement",
                     json.dumps({"text": "The building closes in 15 minutes.",
                                 "language": "en"}),
                     headers={"Authorization": token})
        reply = json.loads(conn.getresponse().read())
        assert reply["status"] == "success", reply

        def played():
            player = device_state(sandbox, home).get("urlplayer") or {}
            return player if player.get("seconds") else None
        player = wait(played, "the player's play", timeout=30)
        prefix = (f"http://127.0.0.1:{HTTP_PORT}"
                  "/api/get-announcement-audio?name=")
        assert player["url"].startswith(prefix), player
        assert player["state"] == "playing" and player["seconds"] > 0.5
        # 16-bit mono at 22,050 Hz after a 44-byte header.
        assert player["bytes"] == 44 + round(player["seconds"] * 22050) * 2
        log = sandbox.read(f"{home}/state/events.log")
        assert f"urlplayer play {player['url']}: {player['bytes']} bytes, " \
            f"{player['seconds']:.2f} s" in log, log
        wait(lambda: screen_model(sandbox, home).get("banner") ==
             "Announcement playing", "the screen's banner")

        conn.request("POST", "/api/stop-announcement", "{}",
                     headers={"Authorization": token})
        assert json.loads(conn.getresponse().read()) == {"status": "success"}
        wait(lambda: device_state(sandbox, home)["urlplayer"]["state"] ==
             "stopped", "the player stopped")
        wait(lambda: screen_model(sandbox, home).get("banner") is None,
             "the banner gone")
        conn.close()
    finally:
        run.signal(signal.SIGINT, group=True)  # Ctrl-C
        assert run.wait(30) == 0, run.stdout()[-2000:]


def sandbox_port(sandbox):
    """The sandbox, with its HTTP helper pointed at the device's port."""
    class OnPort:
        def http(self, port=HTTP_PORT, **kw):
            return sandbox.http(HTTP_PORT, **kw)
    return OnPort()


def test_the_device_scripts(sandbox, bin_dir):
    """The simulated device's scripts and tools, run as hallorn runs them."""
    sandbox.write("/etc/scripts/devscript.py",
                  (REPO / "device" / "devscript.py").read_bytes(), mode=0o755)
    names = ("watch.sh", "upgrade.sh", "shell_action.sh", "tcpdump.sh",
             "getsubmask.sh", "amixer", "uptime")
    for name in names:
        sandbox.run(["ln", "-s", "devscript.py", f"/etc/scripts/{name}"],
                    check=True)
    sandbox.write("/test/sim/etc/speaker.conf", "[system]\nfirmware=1.0\n")
    env = {"SIM_HOME": "/test/sim", "SIM_CONF": "/test/sim/etc/",
           "SIM_INIVAL": bin_dir / "inival"}

    def run(name, *args, **kw):
        return sandbox.run([f"/etc/scripts/{name}", *args], env=env, **kw)

    # amixer keeps the levels it was given.
    run("amixer", "-q", "sset", "'Master',0", "60", check=True)
    assert run("amixer", "sget", "'Master',0").stdout.strip().endswith(": 60")
    # watch.sh keeps its state.
    run("watch.sh", "stop", check=True)
    assert sandbox.read("/test/sim/state/watch.state") == "stopped\n"
    run("watch.sh", "start", "&", check=True)
    assert sandbox.read("/test/sim/state/watch.state") == "running\n"
    # A firmware file without the header is refused and the status says
    # so; a good one installs its version.
    sandbox.write("/tmp/bad.bin", b"\x7fELF not a firmware")
    refused = run("upgrade.sh", "/tmp/bad.bin")
    assert refused.returncode == 1
    status = run("shell_action.sh", "getStatus").stdout
    assert status == "failed: not a firmware image"
    sandbox.write("/tmp/good.bin", b"HALLORN-FIRMWARE 1\nversion=2.5.1\n...")
    run("upgrade.sh", "/tmp/good.bin", check=True)
    assert "firmware=2.5.1" in sandbox.read("/test/sim/etc/speaker.conf")
    # A capture writes a real pcap while the marker exists.
    run("tcpdump.sh", "start", "&", check=True)
    assert sandbox.exists("/tmp/.tcpdump")
    time.sleep(0.5)
    run("tcpdump.sh", "stop", check=True)
    assert not sandbox.exists("/tmp/.tcpdump")
    pcap = sandbox.read("/tmp/tcpdump.pcap", text=False)
    assert pcap[:4] == bytes.fromhex("d4c3b2a1") and len(pcap) > 24 + 16
    # What hallorn reads: the seconds since boot without a line feed, and
    # an uptime line with "up " and "user".
    assert run("getsubmask.sh", "uptime").stdout.isdigit()
    line = run("uptime").stdout
    assert " up " in line and "user" in line.split(" up ")[1]
