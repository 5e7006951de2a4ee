"""Intercom, multicast groups, function keys and audio collection settings,
against the running service: the keys written and their order, the model
rules, the supervision restart around the saves, and refused bodies."""
import json

import pytest

from test_auth import login, request

WATCH = "/etc/scripts/watch.sh"
WATCH_LOG = "/tmp/watch-calls.jsonl"
# Records each call with the time and the configuration file as it was then.
WATCH_STUB = f"""#!/usr/bin/python3 -I
import json, sys, time
conf = open("/etc/speaker.conf").read()
line = json.dumps({{"args": sys.argv[1:], "t": time.monotonic(),
                   "conf": conf}}) + "\\n"
with open({WATCH_LOG!r}, "a") as log:
    log.write(line)
"""
CONF = ("[system]\nmodel={model}\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
SUCCESS = (200, '{"status":"success"}\n')


def start(sandbox, bin_dir, model="X1", extra=""):
    sandbox.stub_device_scripts()
    sandbox.write(WATCH, WATCH_STUB, mode=0o755)
    sandbox.write("/etc/speaker.conf", CONF.format(model=model) + extra)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


def watch_calls(sandbox):
    if not sandbox.exists(WATCH_LOG):
        return []
    return [json.loads(line) for line in
            sandbox.read(WATCH_LOG).splitlines()]


def sections(text):
    """Sections of an INI text in file order, each a list of (key, value)."""
    out = {}
    current = None
    for line in text.splitlines():
        if line.startswith("["):
            current = out.setdefault(line.strip("[]"), [])
        elif "=" in line:
            key, value = line.split("=", 1)
            current.append((key, value))
    return out


def data(reply):
    status, body = reply
    assert status == 200, reply
    return json.loads(body)["data"]


def post(sandbox, token, path, body):
    if not isinstance(body, str):
        body = json.dumps(body)
    return request(sandbox, "POST", path, body, token)


def get(sandbox, token, path):
    return data(request(sandbox, "GET", "/api/get-" + path, token=token))


INTERCOM_WRITE_ORDER = [
    "onekey_1_num", "onekey_1_line", "onekey_2_num", "onekey_2_line",
    "key_1_action", "key_2_action", "http_1_url", "http_2_url",
    "audio_1_file", "audio_2_file", "audio_1_repeat", "audio_2_repeat",
    "repress_1_cancel", "repress_2_cancel", "trigger_1_screen",
    "trigger_1_id", "screen_1_duration", "trigger_2_screen", "trigger_2_id",
    "screen_2_duration", "long_press_1_trigger", "trigger_1_duration",
    "long_press_2_trigger", "trigger_2_duration"]
INTERCOM_NOT_STORED = {"onekey_num": "", "onekey_line": "",
                       "repress_cancel": False, "http_url": "",
                       "audio_file": "", "audio_repeat": 0}
INPUT_DETECT = {"enable": True, "level": "low", "trigger_dial_enable": False,
                "trigger_num": "200", "trigger_line": "p2p",
                "trigger_audio_enable": True, "trigger_audio": "bell.mp3",
                "audio_repeat": 3}
TRIGGER_KEYS = ["dtmf", "dtmf_code", "play_music", "alarm", "call_state",
                "state_info", "type", "mode", "duration"]


def intercom_body():
    keys = {}
    for i, key in enumerate(INTERCOM_WRITE_ORDER):
        if key.startswith(("long_press", "repress", "trigger_1_screen",
                           "trigger_2_screen")):
            keys[key] = i % 2 == 0
        elif key.endswith(("duration", "repeat")):
            keys[key] = 100 + i
        else:
            keys[key] = f"{key} value"
    keys.update({"onekey_num": "99", "onekey_line": "p2p",
                 "repress_cancel": True, "http_url": "http://x/",
                 "audio_file": "a.mp3", "audio_repeat": 7})

    def trigger(tag):
        return {"dtmf": True, "dtmf_code": tag + "#", "play_music": tag + "m",
                "alarm": tag + "a", "call_state": False,
                "state_info": "both", "type": "On", "mode": "delay",
                "duration": len(tag)}
    return {"intercom": keys, "input_detect": INPUT_DETECT,
            "relay": dict(trigger("r"), input=True), "led": trigger("led"),
            "screen": trigger("scr")}


def ini(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


@pytest.mark.parametrize("model,stored_input,stored_after,read_back", [
    ("Ry-40", "no", "yes", True),
    # Models without the relay input leave the key alone and read false.
    ("X1", "1", "1", False),
])
def test_intercom_keys_and_the_relay_input(sandbox, bin_dir, model,
                                           stored_input, stored_after,
                                           read_back):
    svc, token = start(sandbox, bin_dir, model,
                       f"[relay_ctrl]\ninput={stored_input}\n")
    body = intercom_body()
    assert post(sandbox, token, "/api/set-intercom", body) == SUCCESS
    got = sections(sandbox.read("/etc/speaker.conf"))
    assert got["intercom"] == [(k, ini(body["intercom"][k]))
                               for k in INTERCOM_WRITE_ORDER]
    assert got["input_detect"] == [(k, ini(v))
                                   for k, v in INPUT_DETECT.items()]
    assert got["relay_ctrl"] == [("input", stored_after)] + [
        (k, ini(body["relay"][k])) for k in TRIGGER_KEYS]
    for record, section in (("led", "led_ctrl"), ("screen", "screen_ctrl")):
        assert got[section] == [(k, ini(body[record][k]))
                                for k in TRIGGER_KEYS]
    assert watch_calls(sandbox) == []

    want = json.loads(json.dumps(body))
    want["intercom"].update(INTERCOM_NOT_STORED)
    want["relay"]["input"] = read_back
    reply = get(sandbox, token, "intercom")
    assert reply == want
    # Members in record order.
    assert list(reply) == ["intercom", "input_detect", "relay", "led",
                           "screen"]
    assert list(reply["intercom"])[:6] == [
        "key_1_action", "key_2_action", "onekey_num", "onekey_line",
        "onekey_1_num", "onekey_1_line"]
    assert list(reply["relay"]) == ["input"] + TRIGGER_KEYS
    assert list(reply["led"]) == TRIGGER_KEYS


def test_intercom_missing_members_are_written_empty(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, "Ry-40",
                       "[intercom]\nkey_1_action=call\n")
    assert post(sandbox, token, "/api/set-intercom", "{}") == SUCCESS
    got = sections(sandbox.read("/etc/speaker.conf"))
    assert dict(got["intercom"])["key_1_action"] == ""
    assert dict(got["intercom"])["trigger_1_duration"] == "0"
    assert dict(got["relay_ctrl"])["input"] == "no"


def test_intercom_keys_a_read_created_keep_the_record_order(sandbox,
                                                            bin_dir):
    svc, token = start(sandbox, bin_dir)
    get(sandbox, token, "intercom")
    assert post(sandbox, token, "/api/set-intercom", "{}") == SUCCESS
    got = sections(sandbox.read("/etc/speaker.conf"))
    assert [k for k, _ in got["intercom"]] == [
        "key_1_action", "key_2_action", "onekey_1_num", "onekey_1_line",
        "onekey_2_num", "onekey_2_line", "long_press_1_trigger",
        "trigger_1_duration", "long_press_2_trigger", "trigger_2_duration",
        "repress_1_cancel", "repress_2_cancel", "http_1_url", "http_2_url",
        "audio_1_file", "audio_2_file", "audio_1_repeat", "audio_2_repeat",
        "trigger_1_screen", "trigger_1_id", "screen_1_duration",
        "trigger_2_screen", "trigger_2_id", "screen_2_duration"]


@pytest.mark.parametrize("model", ["X1", "PW84-R"])
def test_multicast_groups_restart_and_missing_entries(sandbox, bin_dir,
                                                      model):
    screen_model = model == "PW84-R"
    svc, token = start(sandbox, bin_dir, model,
                       "[multicast_player]\nname3=Old\naddress3="
                       "rtp://@239.2.2.2:6000\nscreen3=2\n")
    before = sandbox.read("/etc/speaker.conf")
    body = {"enable": True, "network_caching": 300, "tableData": [
        {"priority": 9, "multicast_address": "239.1.1.1",
         "multicast_port": 5004, "name": "Hall", "gpio": "On",
         "flash": "Disabled", "screen": "4"}]}
    assert post(sandbox, token, "/api/set-multicast", body) == SUCCESS
    after = sandbox.read("/etc/speaker.conf")

    def group(n, name, gpio, flash, screen, address):
        keys = [("name", name), ("gpio", gpio), ("flash", flash)]
        if screen_model:
            keys.append(("screen", screen))
        keys.append(("address", address))
        return [(k + str(n), v) for k, v in keys]
    stored3 = [("name3", "Old"), ("address3", "rtp://@239.2.2.2:6000"),
               ("screen3", "2")]
    assert sections(after)["multicast_player"] == (
        stored3 + [("enable", "yes"), ("network_caching", "300")] +
        group(9, "Hall", "On", "Disabled", "4", "rtp://@239.1.1.1:5004") +
        group(0, "", "", "", "", ""))

    # Supervision stopped before the save, a second's pause, restarted after.
    calls = watch_calls(sandbox)
    assert [c["args"] for c in calls] == [["stop"], ["start", "&"]]
    assert calls[0]["conf"] == before and calls[1]["conf"] == after
    assert calls[1]["t"] - calls[0]["t"] >= 1.0

    reply = get(sandbox, token, "multicast")
    assert reply["enable"] is True and reply["network_caching"] == 300
    assert [e["priority"] for e in reply["tableData"]] == list(range(1, 10))
    assert reply["tableData"][8] == {
        "priority": 9, "multicast_address": "239.1.1.1",
        "multicast_port": 5004, "name": "Hall", "gpio": "On",
        "flash": "Disabled", "screen": "4" if screen_model else ""}
    assert reply["tableData"][2] == {
        "priority": 3, "multicast_address": "239.2.2.2",
        "multicast_port": 6000, "name": "Old", "gpio": "", "flash": "",
        "screen": "2" if screen_model else ""}
    assert reply["tableData"][0] == {
        "priority": 1, "multicast_address": "", "multicast_port": 0,
        "name": "", "gpio": "", "flash": "", "screen": ""}


def test_multicast_entries_beyond_the_ninth_are_ignored(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    table = [{"priority": n, "name": f"g{n}"} for n in range(1, 10)]
    table.append({"priority": 42, "multicast_address": "nonsense"})
    assert post(sandbox, token, "/api/set-multicast",
                {"tableData": table}) == SUCCESS
    keys = dict(sections(sandbox.read("/etc/speaker.conf"))[
        "multicast_player"])
    assert [keys[f"name{n}"] for n in range(1, 10)] == [
        f"g{n}" for n in range(1, 10)]
    assert "name42" not in keys and "name0" not in keys


STORED_ADDRESSES = [
    ("rtp://@239.2.2.2:6000", "239.2.2.2", 6000),
    ("", "", 0),
    ("rtp://@239.1.1.1:x", "239.1.1.1", 0),
    ("rtp://239.1.1.1:5004", "", 0),
    ("rtp://@239.1.1.1", "", 0),
    ("rtp://@a@b:5004", "", 0),
    ("rtp://@:5004", "", 5004),
    # Split at every "@" and every ":": what follows the port is ignored.
    ("rtp://@239.7.7.7:7001:9", "239.7.7.7", 7001),
    ("rtp://@239.7.7.7:7001@x", "239.7.7.7", 7001),
    ("udp://@239.3.3.3:5004", "239.3.3.3", 5004),
    ("rtp://@[ff02::1]:5004", "[ff02", 0),
    ("rtp://@239.1.1.1:99999", "239.1.1.1", 99999),
    ("rtp://@239.1.1.1:9999999999", "239.1.1.1", 0),
    ("@", "", 0),
]


def test_odd_stored_addresses(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    # Nine groups a round, each stored through the generic key update.
    for first in range(0, len(STORED_ADDRESSES), 9):
        rows = STORED_ADDRESSES[first:first + 9]
        rows += [("", "", 0)] * (9 - len(rows))
        for n, (stored, _, _) in enumerate(rows, 1):
            assert post(sandbox, token, "/api/update-value", {
                "section": "multicast_player", "key": f"address{n}",
                "value": stored}) == SUCCESS
        table = get(sandbox, token, "multicast")["tableData"]
        got = [(e["multicast_address"], e["multicast_port"]) for e in table]
        assert got == [(a, p) for _, a, p in rows]


def test_function_keys_and_collection(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, extra="[intercom]\nkey_1_action=http\n")
    keys = {"line": "account_info_2"}
    for key in "abcd":
        keys["onekey_num_" + key] = "10" + key
        keys["onekey_line_" + key] = "p2p " + key
    assert post(sandbox, token, "/api/set-functionkeys", keys) == SUCCESS
    got = sections(sandbox.read("/etc/speaker.conf"))
    assert got["keyboard"] == [("line", "account_info_2")]
    assert got["intercom"] == [("key_1_action", "http")] + [
        (k, v) for k, v in keys.items() if k != "line"]
    reply = get(sandbox, token, "functionkeys")
    assert reply == keys and list(reply) == list(keys)
    assert watch_calls(sandbox) == []

    collection = {"enable": True, "server": "10.0.0.5:9000",
                  "username": "rec", "password": "s3cr\u00e9t #1",
                  "name": "Lobby"}
    before = sandbox.read("/etc/speaker.conf")
    assert post(sandbox, token, "/api/set-collection", collection) == SUCCESS
    after = sandbox.read("/etc/speaker.conf")
    assert sections(after)["audio_collection"] == [
        ("enable", "yes"), ("server", "10.0.0.5:9000"), ("username", "rec"),
        ("password", "s3cr\u00e9t #1"), ("name", "Lobby")]
    calls = watch_calls(sandbox)
    assert [c["args"] for c in calls] == [["stop"], ["start", "&"]]
    assert calls[0]["conf"] == before and calls[1]["conf"] == after
    reply = get(sandbox, token, "collection")
    assert reply == collection and list(reply) == list(collection)
    # A refused body holding the password is not logged either.
    post(sandbox, token, "/api/set-collection",
         dict(collection, name="two\nlines"))
    assert "s3cr" not in svc.stderr()


def bad_request(message):
    return 400, json.dumps({"message": message, "status": "bad request"},
                           separators=(",", ":")) + "\n"


INTERCOM_FAILURE = bad_request("decode loginInfo failure")
MULTICAST_FAILURE = bad_request("decode Multicast failure")
COLLECTION_FAILURE = bad_request("decode SetCollection failure")
FUNCTION_KEYS_FAILURE = (200, "")


def group(**item):
    return {"tableData": [dict({"priority": 1}, **item)]}


REFUSED = [
    ("/api/set-intercom", "not json", INTERCOM_FAILURE),
    ("/api/set-intercom", '{"intercom":{"trigger_1_duration":"5"}}',
     INTERCOM_FAILURE),
    ("/api/set-intercom", {"relay": {"dtmf_code": "1\n[system]"}},
     INTERCOM_FAILURE),
    ("/api/set-intercom", {"input_detect": {"trigger_num": "1\x002"}},
     INTERCOM_FAILURE),
    ("/api/set-multicast", "[", MULTICAST_FAILURE),
    ("/api/set-multicast", '{"tableData":{}}', MULTICAST_FAILURE),
    ("/api/set-multicast", group(priority=10), MULTICAST_FAILURE),
    ("/api/set-multicast", group(priority=-1), MULTICAST_FAILURE),
    ("/api/set-multicast",
     group(multicast_address="10.0.0.1", multicast_port=5004),
     MULTICAST_FAILURE),
    ("/api/set-multicast",
     group(multicast_address="239.1.1.1:80", multicast_port=5004),
     MULTICAST_FAILURE),
    ("/api/set-multicast",
     group(multicast_address="239.1.1", multicast_port=5004),
     MULTICAST_FAILURE),
    ("/api/set-multicast",
     group(multicast_address="239.1.1.1", multicast_port=0),
     MULTICAST_FAILURE),
    ("/api/set-multicast",
     group(multicast_address="239.1.1.1", multicast_port=70000),
     MULTICAST_FAILURE),
    ("/api/set-multicast", group(name="a\rb"), MULTICAST_FAILURE),
    ("/api/set-collection", "", COLLECTION_FAILURE),
    ("/api/set-collection", '{"enable":"yes"}', COLLECTION_FAILURE),
    ("/api/set-collection", {"password": "pw\n"}, COLLECTION_FAILURE),
    ("/api/set-functionkeys", "{", FUNCTION_KEYS_FAILURE),
    ("/api/set-functionkeys", '{"line":1}', FUNCTION_KEYS_FAILURE),
    ("/api/set-functionkeys", {"onekey_num_a": "1\t2"},
     FUNCTION_KEYS_FAILURE),
]


def test_refused_bodies_store_nothing_and_run_nothing(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, "Ry-40",
                       "[multicast_player]\nname1=Keep\n")
    before = sandbox.read("/etc/speaker.conf")
    for path, body, reply in REFUSED:
        assert post(sandbox, token, path, body) == reply, (path, body)
        assert sandbox.read("/etc/speaker.conf") == before, (path, body)
    assert watch_calls(sandbox) == []


@pytest.mark.parametrize("path,body,restart", [
    ("/api/set-intercom", "{}", False),
    ("/api/set-multicast", "{}", True),
    ("/api/set-functionkeys", "{}", False),
    ("/api/set-collection", "{}", True),
])
def test_failed_save_is_an_internal_error(sandbox, bin_dir, path, body,
                                          restart):
    svc, token = start(sandbox, bin_dir)
    before = sandbox.read("/etc/speaker.conf")
    mount = sandbox.sh("mount --bind /etc /etc && "
                       "mount -o remount,bind,ro /etc")
    assert mount.returncode == 0, mount.stderr
    assert post(sandbox, token, path, body) == (
        500, '{"message":"save config failure","status":"internal error"}\n')
    assert sandbox.read("/etc/speaker.conf") == before
    args = [c["args"] for c in watch_calls(sandbox)]
    assert args == ([["stop"], ["start", "&"]] if restart else [])
