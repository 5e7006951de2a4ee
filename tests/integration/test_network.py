"""Network, route, time, remote shell, PTP and hardware-address settings
against the running service: the keys written and their order, the value
forms read back, the scripts' argument vectors, the supervision restart
around the PTP save, decode failures and refused inputs."""
import json
import re
import time

import pytest

from test_auth import login, request
from test_onvif_settings import WATCH_RECORDER, recorded, section
from test_sip import start

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
SUCCESS = (200, '{"status":"success"}\n')
SAVE_FAILURE = (500, '{"message":"save config failure",'
                     '"status":"internal error"}\n')
CONFIG_STORE = "/etc/scripts/config_store.sh"
SETTIME = "/etc/scripts/settime.sh"
SHELL_ACTION = "/etc/scripts/shell_action.sh"
SET_MAC = "/etc/scripts/set_mac.sh"
WATCH = "/etc/scripts/watch.sh"


def bad_request(message):
    return (400, json.dumps({"message": message, "status": "bad request"},
                            separators=(",", ":")) + "\n")


def data(sandbox, path, token):
    status, body = request(sandbox, "GET", path, token=token)
    assert status == 200, (path, status, body)
    reply = json.loads(body, object_pairs_hook=list)
    assert reply[1] == ("status", "success")
    return reply[0][1]


def post(sandbox, token, path, body):
    return request(sandbox, "POST", path, json.dumps(body), token)


def test_network_and_route_settings(sandbox, bin_dir):
    sandbox.add_interface("10.99.0.2/24", mac="02:11:22:33:44:55")
    svc, token = start(sandbox, bin_dir, CONF + "[system]\nipaddr=1.2.3.4\n"
                       "dns1=8.8.8.8\nroute=pppoe\n")
    # The stored configuration, with the first hardware address of the
    # system; the member order is the record's.
    assert data(sandbox, "/api/get-network-info", token) == [
        ("access_type", "0"), ("mac_address", "02:11:22:33:44:55"),
        ("ip_assignment", ""), ("ip_address", "1.2.3.4"),
        ("subnet_mask", ""), ("default_gateway", ""),
        ("primary_dns", "8.8.8.8"), ("alternative_dns", "")]
    # Members left out are written as empty texts, in the device's order.
    assert post(sandbox, token, "/api/set-network-info",
                {"ip_address": "10.0.0.9"}) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "system") == [
        "model=X1", "access_type=", "ipaddr=10.0.0.9", "dns1=",
        "route=pppoe", "ip_assign=", "netmask=", "gateway=", "dns2="]
    # "12" redirects nothing.
    full = {"access_type": "12", "ip_assignment": "static",
            "ip_address": "192.168.1.20", "subnet_mask": "255.255.255.0",
            "default_gateway": "192.168.1.1", "primary_dns": "1.1.1.1",
            "alternative_dns": "9.9.9.9", "mac_address": "ignored"}
    assert post(sandbox, token, "/api/set-network-info", full) == SUCCESS
    assert dict(data(sandbox, "/api/get-network-info", token)) == dict(
        full, mac_address="02:11:22:33:44:55")
    assert data(sandbox, "/api/get-route-info", token) == [
        ("route", "pppoe")]
    assert post(sandbox, token, "/api/set-route-info",
                {"route": "local"}) == SUCCESS
    assert data(sandbox, "/api/get-route-info", token) == [
        ("route", "local")]
    assert "route=local" in section(sandbox.read("/etc/speaker.conf"),
                                    "system")
    assert sandbox.stub_calls() == [(CONFIG_STORE, [])] * 3
    assert re.search(r'level=info msg="?SetNetwork', svc.stderr())
    assert re.search(r'level=info msg="?SetRoute', svc.stderr())


# reboot, enable_ntp, manual time -> the time script's arguments.
SETTIME_CASES = [
    (True, True, "2024-01-01 00:00:00", ["true", "set_ntp"]),
    (True, False, "2024-03-05 14:07:09",
     ["true", "set_manual", "2024-03-05 14:07:09"]),
    (False, True, "", ["false", "set_ntp"]),
    (False, False, "", ["false", "set_manual", ""]),
]


def test_time_settings_and_the_time_script(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + "[system]\nenable_ntp=1\n"
                       "is24hourclock=true\nntpserver=pool.ntp.org\n")
    got = data(sandbox, "/api/get-system-time", token)
    assert [k for k, _ in got] == [
        "current_time", "enable_manual_time", "enable_ntp", "ntp_server",
        "tz_name", "reboot", "is24hourclock"]
    got = dict(got)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
                        got.pop("current_time"))
    # "1" reads true, "true" does not.
    assert got == {"enable_manual_time": "", "enable_ntp": True,
                   "ntp_server": "pool.ntp.org", "tz_name": "",
                   "reboot": False, "is24hourclock": False}
    for reboot, ntp, manual, argv in SETTIME_CASES:
        body = {"reboot": reboot, "enable_ntp": ntp, "ntp_server": "ntp.x",
                "tz_name": "CST-8", "is24hourclock": reboot,
                "enable_manual_time": manual, "current_time": "ignored"}
        assert post(sandbox, token, "/api/set-system-time", body) == SUCCESS
        conf = section(sandbox.read("/etc/speaker.conf"), "system")
        assert conf[2:] == ["enable_ntp=" + ("yes" if ntp else "no"),
                            "is24hourclock=" + ("yes" if reboot else "no"),
                            "ntpserver=ntp.x", "tzname=CST-8"]
        assert sandbox.stub_calls(SETTIME)[-1] == argv
    assert len(sandbox.stub_calls(SETTIME)) == len(SETTIME_CASES)
    assert data(sandbox, "/api/get-system-time", token)[2:] == [
        ("enable_ntp", False), ("ntp_server", "ntp.x"),
        ("tz_name", "CST-8"), ("reboot", False), ("is24hourclock", False)]
    assert svc.poll() is None


def test_keys_a_read_created_keep_the_record_order(sandbox, bin_dir):
    # The reads create the missing keys; the saves that follow keep them
    # where the reads put them.
    svc, token = start(sandbox, bin_dir, CONF.replace("access_type=0\n", ""))
    data(sandbox, "/api/get-network-info", token)
    data(sandbox, "/api/get-system-time", token)
    assert post(sandbox, token, "/api/set-network-info", {}) == SUCCESS
    assert post(sandbox, token, "/api/set-system-time",
                {"enable_ntp": True}) == SUCCESS
    assert [line.split("=")[0] for line in
            section(sandbox.read("/etc/speaker.conf"), "system")] == [
        "model", "access_type", "ip_assign", "ipaddr", "netmask", "gateway",
        "dns1", "dns2", "enable_ntp", "ntpserver", "tzname", "is24hourclock"]


def test_ssh_ptp_and_hardware_address(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + "[ptp]\nenable=yes\n"
                       "server=10.0.0.1\n")
    sandbox.write(WATCH, WATCH_RECORDER, mode=0o755)
    assert data(sandbox, "/api/get-ssh", token) == [("sshd", False)]
    assert post(sandbox, token, "/api/set-ssh", {"sshd": True}) == SUCCESS
    assert "sshd=yes" in section(sandbox.read("/etc/speaker.conf"),
                                 "system")
    assert data(sandbox, "/api/get-ssh", token) == [("sshd", True)]
    assert sandbox.stub_calls(SHELL_ACTION) == [["set_sshd", "&"]]

    assert data(sandbox, "/api/get-ptp-info", token) == [
        ("enable", True), ("server", "10.0.0.1")]
    before = sandbox.read("/etc/speaker.conf")
    assert post(sandbox, token, "/api/set-ptp-info",
                {"server": "10.0.0.2"}) == SUCCESS
    conf = sandbox.read("/etc/speaker.conf")
    assert section(conf, "ptp") == ["enable=no", "server=10.0.0.2"]
    stop, begin = recorded(sandbox, WATCH)
    assert (stop["args"], begin["args"]) == (["stop"], ["start", "&"])
    assert stop["conf"] == before and begin["conf"] == conf
    assert begin["time"] - stop["time"] >= 1.0

    # The script owns the address's format.
    for address in ("00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", ""):
        assert post(sandbox, token, "/api/set-mac",
                    {"address": address}) == SUCCESS
    assert sandbox.stub_calls(SET_MAC) == [
        ["00:1a:2b:3c:4d:5e"], ["00-1A-2B-3C-4D-5E"], [""]]
    assert 'msg="mac:00-1A-2B-3C-4D-5E"' in svc.stderr()


LOGIN_INFO = "decode loginInfo failure"
# Bodies refused before anything is stored or run: path, body, message.
REFUSED = [
    ("/api/set-network-info", "not json", LOGIN_INFO),
    ("/api/set-network-info", '{"ip_address":5}', LOGIN_INFO),
    ("/api/set-network-info", '{"primary_dns":"1.1.1.1\\n[x]"}',
     LOGIN_INFO),
    ("/api/set-route-info", "[]", LOGIN_INFO),
    ("/api/set-route-info", '{"route":"a\\u0000"}', LOGIN_INFO),
    ("/api/set-system-time", '{"enable_ntp":"yes"}', LOGIN_INFO),
    ("/api/set-system-time", '{"tz_name":"CST\\r-8"}', LOGIN_INFO),
    # The manual time reaches the script as an argument.
    ("/api/set-system-time", '{"enable_manual_time":"-s"}', LOGIN_INFO),
    ("/api/set-system-time", '{"enable_manual_time":"2024\\t01"}',
     LOGIN_INFO),
    ("/api/set-ssh", "{", "decode SshInfo failure"),
    ("/api/set-ssh", '{"sshd":1}', "decode SshInfo failure"),
    ("/api/set-ptp-info", '{"enable":"yes"}', LOGIN_INFO),
    ("/api/set-ptp-info", '{"server":"a\\nb"}', LOGIN_INFO),
    ("/api/set-mac", "null x", LOGIN_INFO),
    ("/api/set-mac", '{"address":"--help"}', LOGIN_INFO),
    ("/api/set-mac", '{"address":"-"}', LOGIN_INFO),
    ("/api/set-mac", '{"address":"00:11\\n22"}', LOGIN_INFO),
    ("/api/set-mac", '{"address":"00:11\\u007f"}', LOGIN_INFO),
]


def test_refused_bodies_store_nothing_and_run_nothing(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    before = sandbox.read("/etc/speaker.conf")
    for path, body, message in REFUSED:
        assert request(sandbox, "POST", path, body, token) == \
            bad_request(message), (path, body)
    assert sandbox.read("/etc/speaker.conf") == before
    assert sandbox.stub_calls() == []
    # A manual time that is not used is not checked.
    assert post(sandbox, token, "/api/set-system-time",
                {"enable_ntp": True, "enable_manual_time": "-x"}) == SUCCESS
    assert sandbox.stub_calls(SETTIME) == [["false", "set_ntp"]]


@pytest.mark.parametrize("path, body", [
    ("/api/set-network-info", {"ip_address": "10.0.0.9"}),
    ("/api/set-route-info", {"route": "local"}),
    ("/api/set-system-time", {"enable_ntp": True}),
    ("/api/set-ssh", {"sshd": True}),
])
def test_failed_save_runs_no_script(sandbox, bin_dir, path, body):
    svc, token = start(sandbox, bin_dir)
    before = sandbox.read("/etc/speaker.conf")
    mount = sandbox.sh("mount --bind /etc /etc && "
                       "mount -o remount,bind,ro /etc")
    assert mount.returncode == 0, mount.stderr
    assert post(sandbox, token, path, body) == SAVE_FAILURE
    assert post(sandbox, token, "/api/set-ptp-info", {}) == SAVE_FAILURE
    # Only the supervision's restart around the PTP save runs.
    assert sandbox.stub_calls() == [(WATCH, ["stop"]),
                                    (WATCH, ["start", "&"])]
    assert sandbox.read("/etc/speaker.conf") == before
