"""ONVIF and provisioning settings against the running service: the keys
written and their order, the supervision restart around the save, the
reboot after a provisioning server change, and refused inputs."""
import json
import time

import pytest

from test_auth import login, request, start

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[onvif]\nenable=1\nusername=admin\npassword=se cret\n"
        "relay_mode=\nrelay_delaytime=abc\n"
        "[auto_privisioning]\naddress=10.0.0.1\nmode=tftp\nformat=yaml\n")
SUCCESS = (200, '{"status":"success"}\n')
SAVE_FAILURE = (500, '{"message":"save config failure",'
                     '"status":"internal error"}\n')
SHELL_ACTION = "/etc/scripts/shell_action.sh"
WATCH = "/etc/scripts/watch.sh"
REBOOT = ["rebootIpcAndReboot"]

# Records its arguments, the time and the speaker file as they are when it
# runs, in the stub log beside the usual fields.
WATCH_RECORDER = """#!/usr/bin/python3 -I
import json, os, sys, time
conf = open("/etc/speaker.conf").read()
line = json.dumps({"path": "/etc/scripts/watch.sh", "args": sys.argv[1:],
                   "time": time.time(), "conf": conf}) + "\\n"
fd = os.open("/test/stub-calls.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT)
os.write(fd, line.encode())
os.close(fd)
"""


def section(conf, name):
    """The lines of one section, without its header."""
    lines = conf.split(f"[{name}]\n", 1)[1].split("\n[", 1)[0]
    return lines.strip("\n").split("\n")


def recorded(sandbox, path):
    log = sandbox.host_path("/test/stub-calls.jsonl")
    return [c for c in map(json.loads, log.read_text().splitlines())
            if c["path"] == path]


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.stub_device_scripts()
    sandbox.write(WATCH, WATCH_RECORDER, mode=0o755)
    svc = start(sandbox, bin_dir, CONF)
    return svc, login(sandbox, "boss", "pw")


def test_onvif_settings_are_saved_between_stop_and_start(sandbox, service):
    svc, token = service
    status, body = request(sandbox, "GET", "/api/get-onvif-info", token=token)
    assert json.loads(body)["data"] == {
        "enable": True, "username": "admin", "password": "se cret",
        "relay_mode": "", "relay_delaytime": 0, "relay_type": "",
        "enable_mic": False, "mode": "", "audio_codec": ""}
    info = {"enable": True, "username": "op", "password": "p&ss<1>",
            "relay_mode": "Monostable", "relay_delaytime": 30,
            "relay_type": "FastFlashing", "enable_mic": True, "mode": "3",
            "audio_codec": "alaw"}
    before = sandbox.read("/etc/speaker.conf")
    assert request(sandbox, "POST", "/api/set-onvif-info", json.dumps(info),
                   token) == SUCCESS
    conf = sandbox.read("/etc/speaker.conf")
    assert section(conf, "onvif") == [
        "enable=yes", "username=op", "password=p&ss<1>",
        "relay_mode=Monostable", "relay_delaytime=30",
        "relay_type=FastFlashing", "enable_mic=yes", "mode=3",
        "audio_codec=alaw"]
    stop, begin = recorded(sandbox, WATCH)
    assert (stop["args"], begin["args"]) == (["stop"], ["start", "&"])
    assert stop["conf"] == before and begin["conf"] == conf
    assert begin["time"] - stop["time"] >= 1.0
    status, body = request(sandbox, "GET", "/api/get-onvif-info", token=token)
    assert json.loads(body)["data"] == info
    # Members left out are written empty; the password never reaches the log.
    assert request(sandbox, "POST", "/api/set-onvif-info", '{"Enable":true}',
                   token) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "onvif") == [
        "enable=yes", "username=", "password=", "relay_mode=",
        "relay_delaytime=0", "relay_type=", "enable_mic=no", "mode=",
        "audio_codec="]
    assert "p&ss" not in svc.stderr()


REFUSED = [
    ("/api/set-onvif-info", "not json"),
    ("/api/set-onvif-info", '{"relay_delaytime":"30"}'),
    ("/api/set-onvif-info", '{"password":12345}'),
    ("/api/set-onvif-info", '{"username":"a\\nb"}'),
    ("/api/set-onvif-info", '{"password":"x\\u0000y"}'),
    ("/api/set-privisioning", "[1]"),
    ("/api/set-privisioning", '{"address":"10.0.0.5\\r\\n[x]"}'),
    ("/api/set-onvif-privisioning", '{"address":5}'),
    ("/api/set-onvif-privisioning", '{"address":"http://a/\\tb"}'),
]


def test_refused_bodies_change_and_run_nothing(sandbox, service):
    svc, token = service
    before = sandbox.read("/etc/speaker.conf")
    for path, body in REFUSED:
        assert request(sandbox, "POST", path, body, token) == (200, ""), body
    time.sleep(2.5)  # a reboot would have run by now
    assert sandbox.read("/etc/speaker.conf") == before
    assert sandbox.stub_calls(WATCH) == []
    assert sandbox.stub_calls(SHELL_ACTION) == []
    assert "12345" not in svc.stderr()


def test_provisioning_is_stored_without_commands(sandbox, service):
    svc, token = service
    body = '{"address":"10.10.1.15","mode":"tftp","format":"yaml"}'
    assert request(sandbox, "POST", "/api/set-privisioning", body,
                   token) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "auto_privisioning") \
        == ["address=10.10.1.15", "mode=tftp", "format=yaml"]
    status, got = request(sandbox, "GET", "/api/get-privisioning", token=token)
    assert got == '{"data":' + body + ',"status":"success"}\n'
    assert sandbox.stub_calls() == []


def test_onvif_provisioning_forces_http_json_and_reboots_once(sandbox,
                                                             service):
    svc, token = service
    # Two quick requests: both stored, one reboot about two seconds after
    # the first reply.
    for address in ("10.0.0.5", ""):
        body = json.dumps({"address": address}) if address else "{}"
        assert request(sandbox, "POST", "/api/set-onvif-privisioning", body,
                       token) == SUCCESS
        if address:
            replied = time.monotonic()
        assert section(sandbox.read("/etc/speaker.conf"),
                       "auto_privisioning") == [
            f"address={address}", "mode=http", "format=json"]
    assert sandbox.stub_calls(SHELL_ACTION) == []
    assert sandbox.wait_stub_calls(SHELL_ACTION, 1) == [REBOOT]
    assert time.monotonic() - replied >= 1.8
    time.sleep(2.5)
    assert sandbox.stub_calls(SHELL_ACTION) == [REBOOT]
    # Once the first has run, a new request reboots again.
    assert request(sandbox, "POST", "/api/set-onvif-privisioning",
                   '{"address":"10.0.0.6"}', token) == SUCCESS
    assert sandbox.wait_stub_calls(SHELL_ACTION, 2) == [REBOOT, REBOOT]
    assert sandbox.stub_calls(WATCH) == []


def test_pending_reboot_runs_when_the_service_stops(sandbox, service):
    svc, token = service
    assert request(sandbox, "POST", "/api/set-onvif-privisioning",
                   '{"address":"10.0.0.5"}', token) == SUCCESS
    assert svc.stop(timeout=10) == 0
    assert sandbox.stub_calls(SHELL_ACTION) == [REBOOT]


def test_failed_save_answers_an_error_and_does_not_reboot(sandbox, service):
    svc, token = service
    before = sandbox.read("/etc/speaker.conf")
    mount = sandbox.sh("mount --bind /etc /etc && "
                       "mount -o remount,bind,ro /etc")
    assert mount.returncode == 0, mount.stderr
    assert request(sandbox, "POST", "/api/set-onvif-privisioning",
                   '{"address":"10.0.0.5"}', token) == SAVE_FAILURE
    assert request(sandbox, "POST", "/api/set-privisioning",
                   '{"address":"10.0.0.5"}', token) == SAVE_FAILURE
    assert request(sandbox, "POST", "/api/set-onvif-info", '{"enable":true}',
                   token) == SAVE_FAILURE
    # The supervision comes back even so.
    assert [c["args"] for c in recorded(sandbox, WATCH)] == [
        ["stop"], ["start", "&"]]
    time.sleep(2.5)
    assert sandbox.stub_calls(SHELL_ACTION) == []
    assert sandbox.read("/etc/speaker.conf") == before
