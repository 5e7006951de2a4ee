"""The broadcast-channel listener of hallorn on a real multicast group inside
the sandbox: membership, the amixer command line, the operation-log line on
Redis, and what is ignored."""
import socket
import struct

import pytest

AMIXER = "/usr/bin/amixer"
GROUP, PORT = "239.255.100.3", 8301


def crc16_ccitt_false(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def packet(message_id: int, command: int, value: int) -> bytes:
    head = struct.pack(">HIBH4x", 0xAA55, message_id, command, value)
    return head + struct.pack(">HH", crc16_ccitt_false(head), 0x55AA)


def conf(enable="yes", channel="3", extra=""):
    return (f"[system]\nmodel=X1\n[broadcast-channel]\nenable={enable}\n"
            f"choose_channel={channel}\n{extra}")


def start(sandbox, bin_dir, speaker_conf, cwd="/", config_path="/etc/"):
    sandbox.start_redis()
    sandbox.stub(AMIXER)
    sandbox.write("/etc/speaker.conf", speaker_conf)
    sandbox.write("/oem/etc/volctrl.conf", "[volume]\nvolume_out=5\n")
    return sandbox.spawn([bin_dir / "hallorn", "-configPath", config_path],
                         cwd=cwd)


def memberships(sandbox) -> str:
    return sandbox.run(["ip", "maddr", "show", "dev", "lo"]).stdout


def test_worked_example_is_the_wire_form():
    assert packet(1, 5, 60).hex().upper() == \
        "AA550000000105003C000000006C5855AA"


def test_fixed_volume_sets_amixer_and_logs(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, conf())
    svc.wait_for(rf"Listening on {GROUP}:{PORT} \.\.\.")
    assert f"inet  {GROUP}" in memberships(sandbox) or \
        f"inet {GROUP}" in memberships(sandbox)
    # Another group on the same port, and the port on a unicast address.
    sandbox.send_multicast("239.255.100.4", PORT, packet(7, 5, 11))
    with sandbox.socket(type=socket.SOCK_DGRAM) as s:
        s.sendto(packet(8, 5, 12), ("127.0.0.1", PORT))
    sandbox.send_multicast(GROUP, PORT, packet(1, 5, 60))
    calls = sandbox.wait_stub_calls(AMIXER, 1)
    assert calls == [["-q", "sset", "'Master',0", "60"]]
    for _ in range(100):
        lines = sandbox.redis_cli("LRANGE", "writelog-channel", "0", "-1")
        if lines:
            break
    assert lines == "VolumeControl,FixedVolume,Volume:60"
    # A repeat of the accepted number and a bad CRC are dropped; the next
    # number is applied after them, in order.
    bad = bytearray(packet(2, 5, 70))
    bad[9] = 1
    for data in (packet(1, 5, 61), bytes(bad), packet(2, 1, 5)):
        sandbox.send_multicast(GROUP, PORT, data)
    calls = sandbox.wait_stub_calls(AMIXER, 2)
    assert [c[3] for c in calls] == ["60", "65"]
    err = svc.stderr()
    assert "parse error: MessageID is same" in err
    assert "parse error: crc mismatch: got 0x" in err
    assert svc.poll() is None


def test_not_enabled_does_not_listen(sandbox, bin_dir):
    svc = start(sandbox, bin_dir, conf(enable="Yes"))
    sandbox.wait_port(80, process=svc, timeout=30)
    sandbox.send_multicast(GROUP, PORT, packet(1, 5, 60))
    assert GROUP not in memberships(sandbox)
    assert "Listening on" not in svc.stderr()
    assert sandbox.stub_calls(AMIXER) == []


def test_development_tree_binds_without_joining(sandbox, bin_dir):
    sandbox.run(["mkdir", "-p", "/tmp/dev/docs/etc", "/tmp/dev/run"],
                check=True)
    for name in ("volctrl.conf", "schedule.conf", ".pppoe_status"):
        sandbox.write("/tmp/dev/docs/etc/" + name, "")
    sandbox.write("/tmp/dev/docs/etc/speaker.conf", conf(channel="1"))
    svc = start(sandbox, bin_dir, "", cwd="/tmp/dev/run",
                config_path="../docs/etc/")
    svc.wait_for(r"Listening on 239\.255\.100\.1:8301 \.\.\.")
    assert "239.255.100.1" not in memberships(sandbox)
    assert svc.poll() is None


@pytest.mark.parametrize("extra", [
    "",                                          # channel_12 empty
    "channel_12=127.0.0.1\nchannel_12_port=8400\n",  # not a group
])
def test_group_that_cannot_be_joined_is_fatal(sandbox, bin_dir, extra):
    svc = start(sandbox, bin_dir, conf(channel="12", extra=extra))
    assert svc.wait(30) == 1
    assert 'level=fatal msg="JoinGroup error: ' in svc.stderr()


def test_a_step_after_set_volume_starts_from_the_saved_level(sandbox,
                                                             bin_dir):
    from test_auth import login, request
    svc = start(sandbox, bin_dir, conf(extra=(
        "[secret]\nui_username=boss\nui_password=pw\n")).replace(
            "[system]\n", "[system]\naccess_type=0\n"))
    svc.wait_for(rf"Listening on {GROUP}:{PORT} \.\.\.")
    sandbox.wait_port(80, process=svc, timeout=30)
    token = login(sandbox, "boss", "pw")
    # Level 5 puts the master at 88 by the volume settings' table (the
    # listener's own table says 82 for it); a raise by 5 then gives 93.
    body = '{"masterVolume":{"volume_out":5,"volume_in":-1}}'
    assert request(sandbox, "POST", "/api/set-volume", body, token)[0] == 200
    assert sandbox.stub_calls(AMIXER) == [["-q", "sset", "'Master',0", "88"]]
    sandbox.send_multicast(GROUP, PORT, packet(1, 1, 5))
    calls = sandbox.wait_stub_calls(AMIXER, 2)
    assert calls[1] == ["-q", "sset", "'Master',0", "93"]


def test_a_socket_that_cannot_be_bound_is_reported_before_serving(sandbox,
                                                                  bin_dir):
    # The group's port is taken: the start-up logs it and serves on.
    with sandbox.socket(type=socket.SOCK_DGRAM) as taken:
        taken.bind((GROUP, PORT))
        svc = start(sandbox, bin_dir, conf())
        sandbox.wait_port(80, process=svc, timeout=30)
        err = svc.stderr()
        assert 'level=error msg="listen multicast error: listen udp4 ' \
            f'{GROUP}:{PORT}: bind: address already in use"' in err, err
        assert "Listening on" not in err
        assert svc.poll() is None
