"""ipannounce on a private device: the settings that make it speak, the
commands it runs in order (mpg123 with its working folder), its log line on
Redis and its exit status."""
from dataclasses import dataclass, field
import signal
import socket

import pytest

SOUNDS = "/home/fenwold/target/share/sounds"
AMIXER = ("/usr/bin/amixer", ["-q", "sset", "Master,0", "29"])
AMP_ON = ("/etc/scripts/pa_mute.sh", ["0"])
AMP_OFF = ("/etc/scripts/pa_mute.sh", ["1"])
RESUME = ("/etc/scripts/set_volume.sh", ["resume"])
IFCONFIG = ("/sbin/ifconfig", ["br0"])
MPG123 = "/usr/bin/mpg123"
ALWAYS = "[volume]\nalways_play_ip=yes\n"
NOT_ALWAYS = "[volume]\nalways_play_ip=no\n"
PROMPTS = {**{str(d): f"digit-{d}.mp3" for d in range(10)}, ".": "dian.mp3"}


def speaker(language="en", **enabled):
    """speaker.conf with every enable key "no" unless given."""
    text = ""
    for section in ("account_info_1", "account_info_2", "account_info_3",
                    "account_info_p2p", "multicast_player", "onvif"):
        text += f"[{section}]\nenable={enabled.get(section, 'no')}\n\n"
    return text + f"[system]\nlanguage={language}\n"


def ifconfig(address=None, inet6=True):
    """What the device's ifconfig prints for br0."""
    text = "br0       Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E\n"
    if address:
        text += (f"          inet addr:{address}  Bcast:192.168.1.255  "
                 "Mask:255.255.255.0\n")
    if inet6:
        text += ("          inet6 addr: fe80::21a:2bff:fe3c:4d5e/64 "
                 "Scope:Link\n")
    return text + "          UP BROADCAST RUNNING  MTU:1500\n"


def announced(address, folder="en"):
    return [AMIXER] * 4 + [AMP_ON, IFCONFIG, (
        MPG123, [PROMPTS[c] for c in address if c in PROMPTS],
        f"{SOUNDS}/{folder}"),
        AMP_OFF, RESUME]


def failed(folder="en"):
    return [AMIXER] * 4 + [AMP_ON, IFCONFIG, (
        MPG123, [f"{SOUNDS}/{folder}/get_ip_failed.mp3"], "/"),
        AMP_OFF, RESUME]


def recorded_calls(sandbox):
    """The stub calls in order, mpg123's with its working folder."""
    return [(c["path"], c["args"], c["cwd"]) if c["path"] == MPG123
            else (c["path"], c["args"]) for c in sandbox.stub_log()]


def logged(address):
    return [f"FUNCTION,Play IP Address,{address}"]


@dataclass
class Case:
    volctrl: str | None  # None: no such file
    speaker: str | None
    ifconfig: str
    rc: int
    calls: list
    log: list | None  # the writelog-channel list; None with Redis down
    redis: str = "up"  # "up", "down" or "hung" (accepts, never answers)
    multiline: bool = False  # speaker.conf gets a value of two lines
    mpg123_sleep: float = 0
    stdout: str = ""
    stderr: list = field(default_factory=list)


CASES = {
    "always_with_sip_on": Case(
        ALWAYS, speaker(account_info_1="yes"), ifconfig("192.168.1.100"),
        1, announced("192.168.1.100"), logged("192.168.1.100")),
    # "Yes" is not "yes"; the second account is.
    "account_enabled": Case(
        NOT_ALWAYS, speaker(account_info_1="Yes", account_info_2="yes"),
        ifconfig("192.168.1.100"), 1, [], []),
    "english_address": Case(
        None, speaker(), ifconfig("192.168.1.100"), 1,
        announced("192.168.1.100"), logged("192.168.1.100"),
        stderr=["cannot parse file: /oem/etc/volctrl.conf\n"]),
    # The line must be longer than 9 bytes with its line feed.
    "ten_bytes": Case(
        NOT_ALWAYS, speaker(), ifconfig("10.0.0.10"), 1,
        announced("10.0.0.10"), logged("10.0.0.10")),
    # The first 31 bytes only; other characters than digits and dots are
    # not spoken, never reach a shell and go to Redis as they are.
    "longer_than_31_bytes": Case(
        NOT_ALWAYS, speaker(),
        ifconfig("10.20.30.40abcdefghijklmnopqrstuvwxyz"), 1,
        announced("10.20.30.40abcdefghijklmnopqrst"),
        logged("10.20.30.40abcdefghijklmnopqrst")),
    "shell_and_format_text": Case(
        NOT_ALWAYS, speaker(), ifconfig("1.2.3.4;reboot;%s%n$(id)"), 1,
        announced("1.2.3.4;reboot;%s%n$(id)"),
        logged("1.2.3.4;reboot;%s%n$(id)")),
    "nine_bytes": Case(
        NOT_ALWAYS, speaker(), ifconfig("10.0.0.1"), 1, failed(), []),
    "no_inet_line": Case(
        NOT_ALWAYS, speaker(), ifconfig(inet6=False), 1, failed(), [],
        stdout="ip wrong"),
    # The inet6 line gives an empty line: no address, but a line.
    "ipv6_only": Case(
        NOT_ALWAYS, speaker(), ifconfig(), 1, failed(), []),
    "language_EN": Case(
        NOT_ALWAYS, speaker(language="EN"), ifconfig("172.16.0.25"), 1,
        announced("172.16.0.25", "cn"), logged("172.16.0.25")),
    "speaker_conf_missing": Case(
        NOT_ALWAYS, None, ifconfig("192.168.1.100"), 0, [], [],
        stderr=["cannot parse file: /etc/speaker.conf\n"]),
    "redis_stopped": Case(
        ALWAYS, speaker(), ifconfig("192.168.1.100"), 1,
        announced("192.168.1.100"), None, redis="down",
        stdout="Connection refused"),
    "redis_hung": Case(
        ALWAYS, speaker(), ifconfig("192.168.1.100"), 1,
        announced("192.168.1.100"), None, redis="hung",
        stdout="Resource temporarily unavailable"),
    # iniparser cannot read the value's second line: the whole file counts
    # as unreadable, so nothing is spoken...
    "multiline_value": Case(
        NOT_ALWAYS, speaker(), ifconfig("192.168.1.100"), 0, [], [],
        multiline=True, stderr=["cannot parse file: /etc/speaker.conf\n"]),
    # ...unless always asked, and then its language "en" is not seen.
    "multiline_value_always": Case(
        ALWAYS, speaker(), ifconfig("192.168.1.100"), 1,
        announced("192.168.1.100", "cn"), logged("192.168.1.100"),
        multiline=True, stderr=["cannot parse file: /etc/speaker.conf\n"]),
    # The player is stopped at its deadline and the amplifier still goes
    # off.
    "hung_mpg123": Case(
        NOT_ALWAYS, speaker(), ifconfig(inet6=False), 1, failed(), [],
        mpg123_sleep=120, stdout="ip wrong", stderr=["no end within"]),
}


@pytest.mark.parametrize("name", CASES)
def test_announcement(sandbox, bin_dir, name):
    case = CASES[name]
    sandbox.stub_device_scripts()
    sandbox.stub(MPG123, sleep=case.mpg123_sleep)
    sandbox.stub("/sbin/ifconfig", stdout=case.ifconfig)
    for folder in ("en", "cn"):
        sandbox.write(f"{SOUNDS}/{folder}/dian.mp3", b"")
    if case.volctrl is not None:
        sandbox.write("/oem/etc/volctrl.conf", case.volctrl)
    if case.speaker is not None:
        sandbox.write("/etc/speaker.conf", case.speaker)
    if case.multiline:
        # Written as the service writes it: between triple quotes.
        sandbox.run([bin_dir / "inival", "/etc/speaker.conf", "set",
                     "account_info_1", "display_name", "Front\ndoor"],
                    check=True)
        assert 'display_name="""Front\ndoor"""\n' in sandbox.read(
            "/etc/speaker.conf")
    hung = None
    if case.redis == "up":
        sandbox.start_redis()
    elif case.redis == "hung":
        hung = sandbox.socket()
        hung.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hung.bind(("127.0.0.1", 6379))
        hung.listen(4)

    try:
        done = sandbox.run([bin_dir / "ipannounce"], timeout=60)
    finally:
        if hung:
            hung.close()

    assert done.returncode == case.rc, done.stderr
    assert done.stdout == case.stdout
    for text in case.stderr:
        assert text in done.stderr
    calls = recorded_calls(sandbox)
    assert calls == case.calls
    if case.log is not None:
        assert sandbox.redis_cli("LRANGE", "writelog-channel", "0", "-1"
                                 ).splitlines() == case.log
    # Nothing of a stopped command's process group is left.
    assert sandbox.run(["pgrep", "-f", MPG123]).returncode == 1


def test_stop_signal_ends_playback_with_the_amplifier_off(sandbox, bin_dir):
    # The player runs in a process group of its own, out of reach of a signal
    # meant for the announcer's group; the announcer stops it itself.
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.stub(MPG123, sleep=120)
    sandbox.stub("/sbin/ifconfig", stdout=ifconfig("192.168.1.100"))
    sandbox.write(f"{SOUNDS}/en/dian.mp3", b"")
    sandbox.write("/oem/etc/volctrl.conf", ALWAYS)
    sandbox.write("/etc/speaker.conf", speaker())
    announcer = sandbox.spawn([bin_dir / "ipannounce"])
    sandbox.wait_stub_calls(MPG123)
    announcer.signal(signal.SIGTERM)
    assert announcer.wait(10) == -signal.SIGTERM
    calls = recorded_calls(sandbox)
    assert calls == announced("192.168.1.100")
    assert "stopped on signal 15" in announcer.stderr()
    assert sandbox.redis_cli("LLEN", "writelog-channel") == "0"
    assert sandbox.run(["pgrep", "-f", MPG123]).returncode == 1
