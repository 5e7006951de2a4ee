"""The namespace sandbox itself: isolation, clean-up and its helpers."""
import errno
import json
import os
import pathlib
import socket
import time

import pytest

import sandbox as sandbox_mod


def host_processes_with(marker: str) -> list:
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                cmdline = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            if marker.encode() in cmdline.split(b"\0"):
                found.append(int(entry.name))
    return found


def test_writes_stay_inside(sandbox, tmp_path):
    paths = ["/etc/speaker.conf", "/etc/scripts/watch.sh",
             "/oem/etc/volctrl.conf", "/userdata/.pppoe_status",
             "/tmp/conf", "/usr/bin/amixer"]
    before = {p: os.path.lexists(p) for p in paths}
    for p in paths:
        sandbox.write(p, f"inside {p}\n")
    for p in paths:
        assert sandbox.read(p) == f"inside {p}\n"
        assert os.path.lexists(p) == before[p], p
    # /tmp, /oem and /userdata start empty, whatever the host has (but for
    # the mount point of the build's bin directory when the checkout lives
    # under /tmp).
    listed = set(sandbox.run(["ls", "-A", "/tmp"]).stdout.split())
    built = pathlib.Path(os.environ.get("HALLORN_BIN", "build/bin")).resolve()
    bound = {built.parts[2]} if built.parts[1:2] == ("tmp",) else set()
    assert listed - bound == {"conf"}
    assert sandbox.run(["ls", "-A", "/userdata"]).stdout == ".pppoe_status\n"
    # The work directory is shared both ways.
    sandbox.write("/test/shared.txt", "x")
    assert (tmp_path / "sandbox" / "shared.txt").read_text() == "x"
    with pytest.raises(FileNotFoundError):
        sandbox.read("/etc/nosuch.conf")


def test_port_80_is_private(sandbox):
    server = sandbox.spawn(["/usr/bin/python3", "-m", "http.server", "80",
                            "--bind", "127.0.0.1", "--directory", "/test"])
    sandbox.wait_port(80, process=server)
    sandbox.write("/test/hello.txt", "hello\n")
    got = sandbox.run(["curl", "-sS", "http://127.0.0.1/hello.txt"])
    assert got.stdout == "hello\n"
    conn = sandbox.http(80)
    conn.request("GET", "/hello.txt")
    assert conn.getresponse().read() == b"hello\n"
    conn.close()
    # The host's port 80 is untouched: it can still be taken there.
    with socket.socket() as host:
        try:
            host.bind(("127.0.0.1", 80))
        except OSError as e:
            assert e.errno == errno.EADDRINUSE
            pytest.skip("something on the host holds port 80")
    assert server.stop() is not None


def test_redis_round_trip(sandbox):
    sandbox.start_redis()
    assert sandbox.redis_cli("SET", "baresip-reg-status-1-2", "ok") == "OK"
    assert sandbox.redis_cli("GET", "baresip-reg-status-1-2") == "ok"
    with sandbox.redis() as sub, sandbox.redis() as cmd:
        sub.subscribe("volume-value-channel")
        assert sandbox.redis_cli("PUBLISH", "volume-value-channel",
                                 '{"a": 1}') == "1"
        assert sub.next_message() == ("volume-value-channel", '{"a": 1}')
        assert sub.next_message(timeout=0.2) is None
        cmd.command("LPUSH", "api-channel", "line one\nline two")
        assert cmd.command("LRANGE", "api-channel", 0, -1) == [
            "line one\nline two"]


def test_stub_records_argument_vectors(sandbox):
    sandbox.stub("/etc/scripts/watch.sh", stdout="out\n", stderr="err\n",
                 exit=3)
    sandbox.stub("/usr/bin/amixer")
    odd = ["start", "&", "two words", "", "  ", "$(id)", "ü", "a\nb"]
    done = sandbox.run(["/etc/scripts/watch.sh", *odd])
    assert (done.returncode, done.stdout, done.stderr) == (3, "out\n",
                                                           "err\n")
    sandbox.run(["amixer", "cset", "numid=1", "50%"], check=True)
    assert sandbox.stub_calls("/etc/scripts/watch.sh") == [odd]
    assert sandbox.stub_calls() == [
        ("/etc/scripts/watch.sh", odd),
        ("/usr/bin/amixer", ["cset", "numid=1", "50%"])]
    # Calls made in the background are awaited.
    sandbox.stub("/etc/scripts/pa_mute.sh", sleep=0.3)
    sandbox.spawn(["/etc/scripts/pa_mute.sh", "0"])
    assert sandbox.wait_stub_calls("/etc/scripts/pa_mute.sh") == [["0"]]


def test_multicast_and_second_address(sandbox):
    receiver = sandbox.multicast_receiver("239.255.10.1", 20000)
    sandbox.send_multicast("239.255.10.1", 20000, b"\x01packet")
    data, (source, _) = receiver.recvfrom(100)
    assert (data, source) == (b"\x01packet", "127.0.0.1")
    receiver.close()

    sandbox.add_interface("10.99.0.2/24", mac="02:00:00:00:00:02")
    link = sandbox.run(["ip", "-j", "addr", "show", "eth0"], check=True)
    (eth0,) = json.loads(link.stdout)
    assert eth0["address"] == "02:00:00:00:00:02"
    assert "UP" in eth0["flags"]
    assert [a["local"] for a in eth0["addr_info"]
            if a["family"] == "inet"] == ["10.99.0.2"]
    names = sandbox.run(["ls", "/sys/class/net"]).stdout.split()
    assert sorted(names) == ["eth0", "lo"]
    with sandbox.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        with sandbox.connect(port, source="10.99.0.2"):
            peer, addr = listener.accept()
            peer.close()
        assert addr[0] == "10.99.0.2"


def test_processes_and_mounts_end_with_the_sandbox(sandbox_support,
                                                   tmp_path):
    marker = "7191.5"
    with sandbox_mod.Sandbox(tmp_path) as sb:
        sb.spawn(["sleep", marker])
        # An orphan: its parent shell is gone at once.
        sb.run(["sh", "-c", f"sleep {marker} >/dev/null 2>&1 &"], check=True)
        deadline = time.monotonic() + 5
        while len(host_processes_with(marker)) < 2:
            assert time.monotonic() < deadline, "sleeps not seen from host"
            time.sleep(0.05)
    assert host_processes_with(marker) == []
    mounts = pathlib.Path("/proc/self/mountinfo").read_text()
    assert str(tmp_path) not in mounts
    with pytest.raises(sandbox_mod.SandboxError):
        sb.run(["true"])
