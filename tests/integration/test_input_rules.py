"""What every Set route takes, against the running service: texts with
control characters, over-long texts, and bodies that are null or not of the
route's JSON kind are refused with the route's own refusal, nothing stored
or run; refused writes are never answered as success; and what the service
saves stays readable by iniparser, the reader of the device's other
programs."""
import json

import pytest

from test_auth import login, request

SPEAKER = "/etc/speaker.conf"
VOLCTRL = "/oem/etc/volctrl.conf"
SCHEDULE = "/oem/etc/schedule.conf"
FILES = (SPEAKER, VOLCTRL, SCHEDULE)
CONF = ("[system]\nmodel=X1\naccess_type=0\nlanguage=en\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[broadcast-channel]\nenable=no\nchoose_channel=1\n")
VOLUME = ("[volume]\nvolume_in=3\nvolume_out=7\nincoming_audio_output=speaker\n"
          "[priority]\nvalue={\"mebers\":[{\"priority\":1,\"name\":\"SIP\"}]}\n")
SCHEDULE_CONF = "[holidays]\ndata={\"holidays\":[\"2024-12-25\"]}\n"
SUCCESS = (200, '{"status":"success"}\n')
EMPTY = (200, "")
MAX_TEXT = 255


def bad_request(message):
    return 400, json.dumps({"message": message, "status": "bad request"},
                           separators=(",", ":")) + "\n"


LOGIN_INFO = bad_request("decode loginInfo failure")
MULTICAST = bad_request("decode Multicast failure")

# Each Set route: its refusal, and a body holding a text in one setting
# (None: the record has no text), or, for the routes whose body is a list,
# "list" after the body.
ROUTES = [
    ("/api/set-sip-master-info", LOGIN_INFO,
     lambda t: {"server": t, "port": 5060, "username": "100"}),
    ("/api/set-sip-slave1-info", LOGIN_INFO, lambda t: {"domain": t}),
    ("/api/set-sip-slave2-info", LOGIN_INFO, lambda t: {"username": t}),
    ("/api/set-p2p-info", LOGIN_INFO, lambda t: {"ringfile": t}),
    ("/api/set-audio-codec", LOGIN_INFO, None),
    ("/api/set-sip-advance-info", LOGIN_INFO, None),
    ("/api/set-sip-function-info", LOGIN_INFO,
     lambda t: {"hangup_beep_file": t}),
    ("/api/set-sipapi", bad_request("decode SetSipApi failure"),
     lambda t: {"incoming_url": t}),
    ("/api/set-intercom", LOGIN_INFO,
     lambda t: {"intercom": {"http_1_url": t}}),
    ("/api/set-volume", EMPTY,
     lambda t: {"masterVolume": {"incoming_audio_output": t}}),
    ("/api/set-vc-multicast", MULTICAST,
     lambda t: {"tableData": [{"channel": 11, "multicast_address": t}]}),
    ("/api/set-video", EMPTY,
     lambda t: {"external_ipc": True, "external_url": t}),
    ("/api/set-multicast", MULTICAST,
     lambda t: {"tableData": [{"priority": 1, "name": t}]}),
    ("/api/set-network-info", LOGIN_INFO, lambda t: {"ip_address": t}),
    ("/api/set-system-time", LOGIN_INFO,
     lambda t: {"enable_ntp": True, "ntp_server": t}),
    ("/api/change-password", LOGIN_INFO,
     lambda t: {"old_password": "pw", "new_password": t}),
    ("/api/update-value", LOGIN_INFO,
     lambda t: {"section": "system", "key": "location", "value": t}),
    ("/api/set-language", LOGIN_INFO, lambda t: {"language": t}),
    ("/api/set-collection", bad_request("decode SetCollection failure"),
     lambda t: {"enable": True, "name": t}),
    ("/api/set-functionkeys", EMPTY, lambda t: {"onekey_num_a": t}),
    ("/api/set-privisioning", EMPTY, lambda t: {"address": t}),
    ("/api/set-route-info", LOGIN_INFO, lambda t: {"route": t}),
    ("/api/set-cronreboot", EMPTY, lambda t: {"type": t}),
    ("/api/set-onvif-privisioning", EMPTY, lambda t: {"address": t}),
    ("/api/set-onvif-info", EMPTY, lambda t: {"password": t}),
    ("/api/set-ssh", bad_request("decode SshInfo failure"), None),
    ("/api/set-ptp-info", LOGIN_INFO, lambda t: {"server": t}),
    ("/api/set-mac", LOGIN_INFO, lambda t: {"address": t}),
    ("/api/set-scheduler-info", EMPTY,
     lambda t: {"schedulerItems": [{"id": 1, "description": t}]}),
    # JSON-valued settings keep their texts (escaped); only their size is
    # bounded, below.
    ("/api/set-volume-priority", EMPTY, "list"),
    ("/api/set-holidays", EMPTY, "list"),
    ("/api/set-ai-info", EMPTY, "json"),
]
CONTROL = ["a\nb", "a\rb", "a\0b", "a\x1b[2Jb", "\n[injected]\nx=1"]
LONG = ["a" * (MAX_TEXT + 1), "s" * 1100]
NOT_OBJECTS = ["null", " null\n", "[]", "1", '"x"', "true"]
NOT_LISTS = ["null", "{}", "1", '"x"']


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.write(SPEAKER, CONF)
    sandbox.write(VOLCTRL, VOLUME)
    sandbox.write(SCHEDULE, SCHEDULE_CONF)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


def files(sandbox):
    return {path: sandbox.read(path, text=False) for path in FILES}


def refused_bodies(body):
    if body == "list":
        return [("not a list", b) for b in NOT_LISTS]
    out = [("not an object", b) for b in NOT_OBJECTS]
    if callable(body):
        out += [("control character", json.dumps(body(t))) for t in CONTROL]
        out += [("too long", json.dumps(body(t))) for t in LONG]
    return out


@pytest.mark.parametrize("path,refusal,body", ROUTES,
                         ids=[r[0].rsplit("/", 1)[1] for r in ROUTES])
def test_refused_bodies_store_and_run_nothing(sandbox, service, path,
                                              refusal, body):
    svc, token = service
    before = files(sandbox)
    calls = sandbox.stub_calls()
    for kind, text in refused_bodies(body):
        assert request(sandbox, "POST", path, text, token) == refusal, (
            kind, text[:60])
        assert files(sandbox) == before, (kind, text[:60])
        assert sandbox.stub_calls() == calls, (kind, text[:60])


def test_json_settings_are_held_to_their_line(sandbox, service):
    svc, token = service
    before = files(sandbox)
    rows = [{"priority": n, "name": "SOURCE-%03d" % n} for n in range(60)]
    assert request(sandbox, "POST", "/api/set-volume-priority",
                   json.dumps(rows), token) == EMPTY
    status, body = request(sandbox, "POST", "/api/set-ai-info", json.dumps(
        {"enable": True, "aiItem": [{"name": "ai_01", "value": {
            "http": ["http://10.0.0.9/" + "p" * 200] * 5}}]}), token)
    assert status == 400 and "ai_01" in body, body
    assert request(sandbox, "POST", "/api/set-holidays",
                   json.dumps(["2024-12-25"] * 3000), token) == EMPTY
    assert files(sandbox) == before
    # A request that leaves no line too long, control characters escaped
    # inside the JSON, is stored.
    assert request(sandbox, "POST", "/api/set-volume-priority", json.dumps(
        [{"priority": 1, "name": "a\nb"}]), token) == SUCCESS
    assert 'value={"mebers":[{"priority":1,"name":"a\\nb"}]}\n' in \
        sandbox.read(VOLCTRL)


# A value the store itself cannot write (a line break before both quoting
# marks): each handler that once took its refusal for success.
UNWRITABLE = 'x"""`\ny'
IGNORED_REFUSALS = [
    ("/api/set-language", {"language": UNWRITABLE}, LOGIN_INFO),
    ("/api/change-password",
     {"old_password": "pw", "new_password": UNWRITABLE}, LOGIN_INFO),
    ("/api/set-volume",
     {"masterVolume": {"volume_out": 2, "outgoing_audio_output": UNWRITABLE}},
     EMPTY),
    ("/api/set-vc-multicast", {"enable": False, "tableData": [
        {"channel": 12, "multicast_address": UNWRITABLE}]}, MULTICAST),
    ("/api/set-volume-priority",
     [{"priority": n, "name": "N" * 200} for n in range(5)], EMPTY),
]


@pytest.mark.parametrize("path,body,refusal", IGNORED_REFUSALS,
                         ids=[r[0].rsplit("/", 1)[1] for r in IGNORED_REFUSALS])
def test_a_refused_write_is_no_success(sandbox, service, path, body, refusal):
    svc, token = service
    before = files(sandbox)
    assert request(sandbox, "POST", path, json.dumps(body), token) == refusal
    assert files(sandbox) == before
    assert sandbox.stub_calls("/usr/bin/amixer") == []
    # Nothing of it waits in memory for the next save either.
    assert request(sandbox, "POST", "/api/set-functionkeys",
                   json.dumps({"line": "p2p"}), token) == SUCCESS
    assert request(sandbox, "POST", "/api/set-holidays", "[]",
                   token) == SUCCESS
    after = files(sandbox)
    assert b"x\"\"\"`" not in after[SPEAKER] + after[VOLCTRL]
    assert after[VOLCTRL] == before[VOLCTRL]
    assert login(sandbox, "boss", "pw")


def ini_read(sandbox, bin_dir, path):
    """Sections and values as iniparser sees them; fails when it refuses
    the file."""
    done = sandbox.run([str(bin_dir / "ini_read"), path])
    assert done.returncode == 0, (path, done.stderr)
    sections, values = [], {}
    for line in done.stdout.splitlines():
        if line.startswith("["):
            sections.append(line[1:-1])
        else:
            key, value = line.split("\t", 1)
            values[key] = value
    return sections, values


def test_saved_settings_read_back_by_iniparser(sandbox, bin_dir, service):
    svc, token = service
    longest = "".join(chr(ord("a") + i % 26) for i in range(MAX_TEXT))
    url = ("http://10.0.0.9/x?a=1&b=<2>:" + "u" * MAX_TEXT)[:MAX_TEXT]
    saves = [
        ("/api/set-sip-master-info",
         {"server": longest, "port": 5060, "username": "100",
          "passwd": "p" * MAX_TEXT, "active": True}),
        ("/api/set-language", {"language": longest}),
        ("/api/update-value",
         {"section": "system", "key": "location", "value": "Hall 3 = B:2"}),
        ("/api/set-sipapi", {"incoming_url": url}),
        ("/api/set-volume",
         {"masterVolume": {"volume_out": 5, "incoming_audio_output": longest}}),
        ("/api/set-vc-multicast", {"enable": False, "choose_channel": 3,
                                   "tableData": [{"channel": 11,
                                                  "multicast_address": longest,
                                                  "multicast_port": 7000}]}),
        ("/api/set-volume-priority",
         [{"priority": n, "name": "SOURCE-" + "n" * 40} for n in range(10)]),
        ("/api/set-ai-info", {"enable": True, "aiItem": [
            {"name": "ai_01", "value": {"http": [url, url, url]}}]}),
    ]
    for path, body in saves:
        assert request(sandbox, "POST", path, json.dumps(body),
                       token) == SUCCESS, path
    sections, speaker = ini_read(sandbox, bin_dir, SPEAKER)
    assert speaker["account_info_1:server"] == longest
    assert speaker["account_info_1:passwd"] == "p" * MAX_TEXT
    assert speaker["system:language"] == longest
    assert speaker["system:location"] == "Hall 3 = B:2"
    assert speaker["call_action_url:incoming_url"] == url
    assert speaker["broadcast-channel:channel_11"] == longest
    assert json.loads(speaker["ai_settings:ai_01"])["http"] == [url] * 3
    assert "injected" not in sections
    _, volume = ini_read(sandbox, bin_dir, VOLCTRL)
    assert volume["volume:incoming_audio_output"] == longest
    assert volume["volume:volume_out"] == "5"
    assert len(json.loads(volume["priority:value"])["mebers"]) == 10
    # And by the service itself.
    got = json.loads(request(sandbox, "GET", "/api/get-language",
                             token=token)[1])["data"]
    assert got == {"language": longest}


def test_screen_tables_refuse_bodies_and_stay_bounded(sandbox, bin_dir):
    from test_screen import start as start_screen
    start_screen(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    sandbox.write(SCHEDULE, SCHEDULE_CONF)
    presets = {"screenItems": [
        {"id": n, "name": "preset %d" % n, "content": "c" * 64,
         "bgColor": "FF0000"} for n in range(300)]}
    calls = {"mode": "callBoth", "customCallPresetItems": [
        {"id": n, "number": "1%05d" % n, "screen_preset": 1}
        for n in range(1000)]}
    for path, too_big in (("/api/set-screen-preset-info", presets),
                          ("/api/set-call-to-screen", calls)):
        for body in NOT_OBJECTS + [json.dumps(too_big)]:
            assert request(sandbox, "POST", path, body, token) == EMPTY, (
                path, body[:40])
        assert sandbox.read(SCHEDULE) == SCHEDULE_CONF, path
    # A table of a few presets is kept as it was sent, texts and all.
    presets["screenItems"] = presets["screenItems"][:3]
    presets["screenItems"][0]["content"] = "two\nlines"
    assert request(sandbox, "POST", "/api/set-screen-preset-info",
                   json.dumps(presets), token) == SUCCESS
    got = json.loads(request(sandbox, "GET", "/api/get-screen-preset-info",
                             token=token)[1])["data"]
    assert [i["content"] for i in got["screenItems"]] == [
        "two\nlines", "c" * 64, "c" * 64]
