"""SIP accounts, codecs, advanced and call-function settings and the action
URLs, against the running service: the keys written and their order, the
value forms read back, the duplicate-account rule, refused bodies, and the
restart of the user agent around a save."""
import json

import pytest

from test_auth import login, request

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
SUCCESS = (200, '{"status":"success"}\n')
ILLEGAL = (200, '{"data":"illegal","status":"error"}\n')
WATCH = "/etc/scripts/watch.sh"
RESTART = [["stop"], ["start", "&"]]


def start(sandbox, bin_dir, conf=CONF, debug=False):
    sandbox.stub_device_scripts()
    sandbox.write("/etc/speaker.conf", conf)
    argv = [str(bin_dir / "hallorn"), "-configPath", "/etc/"]
    if debug:
        argv.append("-debug")
    svc = sandbox.spawn(argv)
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


def sections(text):
    """The file as {section: [(key, value), …]} in file order."""
    out, current = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            current = out.setdefault(line.strip("[]"), [])
        elif "=" in line:
            current.append(tuple(line.split("=", 1)))
    return out


def get(sandbox, path, token):
    status, body = request(sandbox, "GET", path, token=token)
    assert status == 200, (path, status, body)
    return json.loads(body, object_pairs_hook=list)


def account(section, with_pa=False):
    """Write order of a registration account: (section, key, member,
    value sent, text stored)."""
    rows = [
        ("server", "server", "sip.example.com", "sip.example.com"),
        ("port", "port", 5062, "5062"),
        ("transport", "transport", "tls", "tls"),
        ("username", "username", "1001", "1001"),
        ("authuser", "authuser", "auth1001", "auth1001"),
        ("domain", "domain", "example.com", "example.com"),
        ("passwd", "passwd", "p<&>w d", "p<&>w d"),
        ("reg_expires", "reg_expires", 3600, "3600"),
        ("autoanswer", "autoanswer", "3", "3"),
        ("ringfile", "ringfile", "ring2.wav", "ring2.wav"),
        ("enable", "active", True, "yes"),
        ("nat_mode", "nat_mode", "turn", "turn"),
        ("stun_server", "stun_server", "turn.example.com", "turn.example.com"),
        ("stun_port", "stun_port", 3478, "3478"),
        ("nat_username", "nat_username", "nu", "nu"),
        ("nat_password", "nat_password", "np", "np"),
        ("sip_autoanswer", "sip_autoanswer", False, "no"),
        ("keepalive", "keepalive", True, "yes"),
        ("keepalive_interval", "keepalive_interval", 25, "25"),
    ]
    out = [(section,) + r for r in rows]
    if with_pa:  # the paging switch and the account's enable go last
        out[15:15] = [("system", "broadcast_service", "enable_pa", True,
                       "yes"), out.pop(10)]
    return out


ACCOUNT_REPLY = ["server", "port", "transport", "username", "authuser",
                 "domain", "passwd", "reg_expires", "autoanswer", "ringfile",
                 "active", "autoanswerDelaySeconds", "nat_mode",
                 "stun_server", "stun_port", "nat_username", "nat_password",
                 "sip_autoanswer", "keepalive", "keepalive_interval"]
MASTER_REPLY = ACCOUNT_REPLY[:10] + ["enable_pa"] + ACCOUNT_REPLY[10:]


def api_rows():
    booleans = [("call_action_url", k) for k in (
        "incoming_enable", "outgoing_enable", "answered_enable",
        "hangup_enable")]
    booleans += [("relay_action_url", "on_enable"),
                 ("relay_action_url", "off_enable")]
    booleans += [("api", k) for k in ("call_enable", "relay_enable",
                                      "flasher_enable", "player_enable",
                                      "screen_enable")]
    booleans += [("call_action_url", "unregistered_enable")]
    urls = [("call_action_url", k) for k in ("incoming_url", "outgoing_url",
                                            "answered_url", "hangup_url")]
    urls += [("relay_action_url", "on_url"), ("relay_action_url", "off_url"),
             ("call_action_url", "unregistered_url")]
    rows = [(s, k, k, i % 2 == 0, "yes" if i % 2 == 0 else "no")
            for i, (s, k) in enumerate(booleans)]
    rows += [(s, k, k, f"http://h/{k}?a=1&b", f"http://h/{k}?a=1&b")
             for s, k in urls]
    rows += [("sensor_action_url", "rising_enable", "rising_enable", True,
              "yes"),
             ("sensor_action_url", "falling_enable", "falling_enable", False,
              "no"),
             ("sensor_action_url", "rising_url", "rising_url", "http://r",
              "http://r"),
             ("sensor_action_url", "falling_url", "falling_url", "http://f",
              "http://f"),
             ("api", "auth_enable", "auth_enable", True, "yes")]
    return rows


API_REPLY = ["incoming_enable", "outgoing_enable", "answered_enable",
             "hangup_enable", "on_enable", "off_enable", "call_enable",
             "relay_enable", "flasher_enable", "player_enable",
             "screen_enable", "unregistered_enable", "incoming_url",
             "outgoing_url", "answered_url", "hangup_url", "on_url",
             "off_url", "rising_enable", "falling_enable", "rising_url",
             "falling_url", "unregistered_url", "auth_enable"]

# Set path, Get path, write order, reply order, whether the user agent is
# restarted around the save.
RECORDS = [
    pytest.param("set-sip-master-info", "get-sip-master-info",
                 account("account_info_1", with_pa=True), MASTER_REPLY, True,
                 id="master"),
    pytest.param("set-sip-slave1-info", "get-sip-slave1-info",
                 account("account_info_2"), ACCOUNT_REPLY, True, id="slave1"),
    pytest.param("set-sip-slave2-info", "get-sip-slave2-info",
                 account("account_info_3"), ACCOUNT_REPLY, True, id="slave2"),
    pytest.param("set-p2p-info", "get-p2p-info", [
        ("account_info_p2p", "username", "username", "p2p", "p2p"),
        ("account_info_p2p", "enable", "active", True, "yes"),
        ("account_info_p2p", "autoanswer", "autoanswer", "no", "no"),
        ("account_info_p2p", "ringfile", "ringfile", "r.wav", "r.wav"),
        ("account_info_p2p", "sip_autoanswer", "sip_autoanswer", True, "yes"),
        ("account_info_p2p", "auth", "auth", False, "no"),
    ], ["username", "active", "autoanswer", "ringfile",
        "autoanswerDelaySeconds", "sip_autoanswer", "auth"], True, id="p2p"),
    pytest.param("set-audio-codec", "get-audio-codec", [
        ("codec", "g722", "g722", False, "no"),
        ("codec", "alaw", "g711a", True, "yes"),
        ("codec", "ulaw", "g711u", False, "no"),
        ("codec", "opus", "opus", True, "yes"),
    ], ["opus", "g711u", "g711a", "g722"], True, id="codec"),
    pytest.param("set-sip-advance-info", "get-sip-advance-info", [
        ("sip_advance", "localport", "localport", 5070, "5070"),
        ("sip_advance", "ringtimeout", "ringtimeout", 0, "0"),
        ("sip_advance", "rtpstartport", "rtpstartport", 10000, "10000"),
        ("sip_advance", "rtpendport", "rtpendport", 10100, "10100"),
        ("sip_advance", "rtptimeout", "rtptimeout", 60, "60"),
        ("sip_advance", "jbufftype", "jbufftype", "adaptive", "adaptive"),
        ("sip_advance", "echocancel", "echocancel", True, "yes"),
        ("sip_advance", "anr", "anr", False, "no"),
        ("sip_advance", "agc", "agc", True, "yes"),
        ("sip_advance", "agc_max_gain", "agc_max_gain", 20, "20"),
        ("sip_advance", "agc_gate_threshold", "agc_gate_threshold", -60,
         "-60"),
        ("sip_advance", "cng", "cng", True, "yes"),
    ], ["localport", "ringtimeout", "rtpstartport", "rtpendport",
        "rtptimeout", "jbufftype", "echocancel", "anr", "agc", "cng",
        "agc_max_gain", "agc_gate_threshold"], True, id="advance"),
    pytest.param("set-sip-function-info", "get-sip-function-info", [
        ("sip_function", k, k, v, t) for k, v, t in (
            ("answer_local_beep", True, "yes"),
            ("answer_local_beep_file", "a.wav", "a.wav"),
            ("answer_local_beep_volume", 7, "7"),
            ("answer_remote_beep", False, "no"),
            ("answer_remote_beep_file", "b.wav", "b.wav"),
            ("answer_remote_beep_volume", 3, "3"),
            ("hangup_beep", True, "yes"),
            ("hangup_beep_file", "c.wav", "c.wav"),
            ("hangup_beep_volume", 9, "9"),
            ("second_call", "hold", "hold"))
    ], ["answer_local_beep", "answer_local_beep_file",
        "answer_local_beep_volume", "answer_remote_beep",
        "answer_remote_beep_file", "answer_remote_beep_volume",
        "hangup_beep", "hangup_beep_file", "hangup_beep_volume",
        "second_call"], True, id="function"),
    pytest.param("set-sipapi", "get-sipapi", api_rows(), API_REPLY, False,
                 id="sipapi"),
]


@pytest.mark.parametrize("set_path,get_path,writes,reply,restart", RECORDS)
def test_save_writes_every_key_in_order_and_reads_back(
        sandbox, bin_dir, set_path, get_path, writes, reply, restart):
    svc, token = start(sandbox, bin_dir)
    body = {member: value for _, _, member, value, _ in writes}
    if "autoanswerDelaySeconds" in reply:
        body["autoanswerDelaySeconds"] = 12  # never stored
    assert request(sandbox, "POST", "/api/" + set_path, json.dumps(body),
                   token) == SUCCESS
    stored = sections(sandbox.read("/etc/speaker.conf"))
    want = {}
    for section, key, _, _, text in writes:
        want.setdefault(section, []).append((key, text))
    for section, pairs in want.items():
        if section == "system":
            assert stored["system"][-len(pairs):] == pairs
        else:
            assert stored[section] == pairs, section
    assert sandbox.stub_calls(WATCH) == (RESTART if restart else [])

    got = get(sandbox, "/api/" + get_path, token)
    assert [k for k, _ in got] == ["data", "status"]
    data = got[0][1]
    assert [k for k, _ in data] == reply
    expected = dict(body, autoanswerDelaySeconds=5) if (
        "autoanswerDelaySeconds" in reply) else body
    assert dict(data) == expected


def test_empty_body_writes_zero_values_and_leaves_other_keys(sandbox,
                                                             bin_dir):
    conf = CONF.replace("[system]\n", "[system]\nbroadcast_service=yes\n")
    conf += ("[account_info_2]\nserver=old.example.com\nport=5060\n"
             "passwd=old\nextra=kept\n")
    svc, token = start(sandbox, bin_dir, conf)
    assert request(sandbox, "POST", "/api/set-sip-slave1-info", "{}",
                   token) == SUCCESS
    stored = sections(sandbox.read("/etc/speaker.conf"))
    assert dict(stored["account_info_2"]) == {
        "server": "", "port": "0", "passwd": "", "extra": "kept",
        "transport": "", "username": "", "authuser": "", "domain": "",
        "reg_expires": "0", "autoanswer": "", "ringfile": "", "enable": "no",
        "nat_mode": "", "stun_server": "", "stun_port": "0",
        "nat_username": "", "nat_password": "", "sip_autoanswer": "no",
        "keepalive": "no", "keepalive_interval": "0"}
    # Only the master carries the paging switch.
    assert ("broadcast_service", "yes") in stored["system"]
    assert sandbox.stub_calls(WATCH) == RESTART


def test_stored_values_read_by_the_value_rules(sandbox, bin_dir):
    conf = CONF + ("[account_info_1]\nport=abc\nenable=true\nkeepalive=1\n"
                   "sip_autoanswer=YES\nstun_port=\nautoanswer=12\n"
                   "reg_expires=60s\nkeepalive_interval=-5\n"
                   "[codec]\nalaw=1\nulaw=yes\nopus=no\ng722=on\n")
    svc, token = start(sandbox, bin_dir, conf)
    master = dict(get(sandbox, "/api/get-sip-master-info", token)[0][1])
    assert {k: master[k] for k in (
        "port", "active", "keepalive", "sip_autoanswer", "stun_port",
        "autoanswer", "autoanswerDelaySeconds", "reg_expires",
        "keepalive_interval", "enable_pa", "server")} == {
        "port": 0, "active": False, "keepalive": True,
        "sip_autoanswer": False, "stun_port": 0, "autoanswer": "12",
        "autoanswerDelaySeconds": 5, "reg_expires": 0,
        "keepalive_interval": -5, "enable_pa": False, "server": ""}
    codec = dict(get(sandbox, "/api/get-audio-codec", token)[0][1])
    assert codec == {"opus": False, "g711u": True, "g711a": True,
                     "g722": False}
    # A stored "1" is written back as "yes".
    assert request(sandbox, "POST", "/api/set-audio-codec",
                   json.dumps(codec), token) == SUCCESS
    assert dict(sections(sandbox.read("/etc/speaker.conf"))["codec"]) == {
        "alaw": "yes", "ulaw": "yes", "opus": "no", "g722": "no"}


def slot(n, server="sip.example.com", port="5060", user="1001",
         enable="yes"):
    return (f"[account_info_{n}]\nserver={server}\nport={port}\n"
            f"username={user}\nenable={enable}\n")


# Stored accounts, the account saved, whether it is refused.
DUPLICATES = [
    pytest.param(slot(1), "set-sip-slave1-info", True, True,
                 id="slave1-as-enabled-master"),
    pytest.param(slot(1, enable="no"), "set-sip-slave1-info", True, False,
                 id="master-disabled"),
    pytest.param(slot(1), "set-sip-slave1-info", False, False,
                 id="saved-inactive"),
    pytest.param(slot(3, enable="1"), "set-sip-master-info", True, True,
                 id="master-as-slave2-enabled-1"),
    pytest.param(slot(3, enable="true"), "set-sip-master-info", True, False,
                 id="master-as-slave2-enable-true"),
    pytest.param(slot(1, port="05060"), "set-sip-slave2-info", True, True,
                 id="stored-port-as-integer"),
    pytest.param(slot(1, port="5061"), "set-sip-slave2-info", True, False,
                 id="other-port"),
    pytest.param(slot(1, user="01001"), "set-sip-slave1-info", True, False,
                 id="user-as-text"),
    pytest.param(slot(1, server="SIP.example.com"), "set-sip-slave1-info",
                 True, False, id="server-case-counts"),
    pytest.param(slot(2) + slot(1, enable="no"), "set-sip-master-info", True,
                 True, id="second-other-slot"),
    pytest.param(slot(1), "set-sip-master-info", True, False,
                 id="own-slot"),
    pytest.param("[account_info_p2p]\nusername=1001\nenable=yes\n",
                 "set-sip-slave1-info", True, False, id="p2p-takes-no-part"),
]


@pytest.mark.parametrize("stored,path,active,refused", DUPLICATES)
def test_duplicate_account_rule(sandbox, bin_dir, stored, path, active,
                                refused):
    svc, token = start(sandbox, bin_dir, CONF + stored)
    before = sandbox.read("/etc/speaker.conf")
    body = json.dumps({"server": "sip.example.com", "port": 5060,
                       "username": "1001", "active": active})
    reply = request(sandbox, "POST", "/api/" + path, body, token)
    if refused:
        assert reply == ILLEGAL
        assert sandbox.read("/etc/speaker.conf") == before
        assert sandbox.stub_calls(WATCH) == []
    else:
        assert reply == SUCCESS
        assert sandbox.read("/etc/speaker.conf") != before
        assert sandbox.stub_calls(WATCH) == RESTART


def test_refused_bodies_store_nothing_and_run_nothing(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, CONF + slot(1) + slot(2))
    before = sandbox.read("/etc/speaker.conf")
    login_failure = (400, '{"message":"decode loginInfo failure",'
                          '"status":"bad request"}\n')
    api_failure = (400, '{"message":"decode SetSipApi failure",'
                        '"status":"bad request"}\n')
    cases = [
        ("set-sip-slave1-info", '{"port":"5060"}', login_failure),
        ("set-sip-master-info", "not json", login_failure),
        ("set-sip-master-info", '{"active":"yes"}', login_failure),
        ("set-sip-slave2-info", '{"autoanswerDelaySeconds":"12"}',
         login_failure),
        ("set-p2p-info", '{"username":7}', login_failure),
        ("set-audio-codec", '{"opus":1}', login_failure),
        ("set-sip-advance-info", '{"localport":5060.5}', login_failure),
        ("set-sip-function-info", "[]", login_failure),
        ("set-sipapi", '{"auth_enable":"no"}', api_failure),
        ("set-sipapi", "", api_failure),
        # A control character would break the file's lines.
        ("set-sip-master-info", '{"passwd":"a\\nb"}', login_failure),
        ("set-sip-slave1-info", '{"server":"x\\ry"}', login_failure),
        ("set-p2p-info", '{"ringfile":"r\\u007f"}', login_failure),
        ("set-sip-advance-info", '{"jbufftype":"off\\u0000"}',
         login_failure),
        ("set-sip-function-info", '{"second_call":"hold\\t"}',
         login_failure),
        ("set-sipapi", '{"on_url":"http://h/\\n[api]"}', api_failure),
    ]
    for path, body, want in cases:
        assert request(sandbox, "POST", "/api/" + path, body,
                       token) == want, (path, body)
    assert sandbox.read("/etc/speaker.conf") == before
    assert sandbox.stub_calls() == []


def test_restart_brackets_the_save(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    # A recorder that also notes when it ran.
    sandbox.write(WATCH, "#!/usr/bin/python3 -I\n"
                  "import json, sys, time\n"
                  "with open('/tmp/watch-times', 'a') as f:\n"
                  "    f.write(json.dumps([time.time()] + sys.argv[1:])"
                  " + '\\n')\n", mode=0o755)
    assert request(sandbox, "POST", "/api/set-sip-advance-info",
                   '{"cng":true}', token) == SUCCESS
    saved = float(sandbox.run(["stat", "-c", "%.9Y",
                               "/etc/speaker.conf"]).stdout)
    runs = [json.loads(line) for line in
            sandbox.read("/tmp/watch-times").splitlines()]
    assert [r[1:] for r in runs] == RESTART
    stopped, started = runs[0][0], runs[1][0]
    assert saved - stopped >= 1.0
    assert started >= saved - 0.05


def test_failed_save_is_an_internal_error(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    before = sandbox.read("/etc/speaker.conf")
    mount = sandbox.sh("mount --bind /etc /etc && "
                       "mount -o remount,bind,ro /etc")
    assert mount.returncode == 0, mount.stderr
    failure = (500, '{"message":"save config failure",'
                    '"status":"internal error"}\n')
    assert request(sandbox, "POST", "/api/set-audio-codec", '{"opus":true}',
                   token) == failure
    assert sandbox.stub_calls(WATCH) == RESTART
    assert request(sandbox, "POST", "/api/set-sipapi", '{"on_url":"u"}',
                   token) == failure
    assert sandbox.stub_calls(WATCH) == RESTART
    assert sandbox.read("/etc/speaker.conf") == before


def test_passwords_are_returned_but_never_logged(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, debug=True)
    secret = "Zq8-secret-pw"
    body = {"server": "s", "port": 1, "username": "u", "passwd": secret,
            "nat_password": secret + "-nat"}
    assert request(sandbox, "POST", "/api/set-sip-master-info",
                   json.dumps(body), token) == SUCCESS
    for bad in (dict(body, port="x"), dict(body, domain="a\nb"), "{" + secret):
        text = bad if isinstance(bad, str) else json.dumps(bad)
        assert request(sandbox, "POST", "/api/set-sip-master-info", text,
                       token)[0] == 400
    master = dict(get(sandbox, "/api/get-sip-master-info", token)[0][1])
    assert (master["passwd"], master["nat_password"]) == (
        secret, secret + "-nat")
    assert request(sandbox, "POST", "/api/set-sipapi", "{}",
                   token) == SUCCESS
    get(sandbox, "/api/get-audio-codec", token)
    svc.wait_for(r"level=info msg=\"?SetSipApi")
    log = svc.stderr()
    for name in ("SetSipMasterInfo", "GetSipMasterInfo", "SetSipApi"):
        assert f"level=debug msg={name}" in log or \
            f'level=debug msg="{name}"' in log, name
    assert "msg=GetCodec" not in log and 'msg="GetCodec' not in log
    assert secret not in log


# Get path, Set path, section, its keys in record order where that differs
# from the write order.
READ_BEFORE_SAVE = [
    pytest.param("get-audio-codec", "set-audio-codec", "codec",
                 ["opus", "ulaw", "alaw", "g722"], id="codec"),
    pytest.param("get-sip-advance-info", "set-sip-advance-info",
                 "sip_advance",
                 ["localport", "ringtimeout", "rtpstartport", "rtpendport",
                  "rtptimeout", "jbufftype", "echocancel", "anr", "agc",
                  "cng", "agc_max_gain", "agc_gate_threshold"],
                 id="advance"),
    pytest.param("get-sip-master-info", "set-sip-master-info",
                 "account_info_1",
                 ["server", "port", "transport", "username", "authuser",
                  "domain", "passwd", "reg_expires", "autoanswer",
                  "ringfile", "enable", "nat_mode", "stun_server",
                  "stun_port", "nat_username", "nat_password",
                  "sip_autoanswer", "keepalive", "keepalive_interval"],
                 id="master"),
]


@pytest.mark.parametrize("get_path,set_path,section,keys", READ_BEFORE_SAVE)
def test_keys_a_read_created_keep_the_record_order(sandbox, bin_dir,
                                                   get_path, set_path,
                                                   section, keys):
    svc, token = start(sandbox, bin_dir)
    get(sandbox, "/api/" + get_path, token)
    assert request(sandbox, "POST", "/api/" + set_path, "{}",
                   token) == SUCCESS
    stored = sections(sandbox.read("/etc/speaker.conf"))
    assert [k for k, _ in stored[section]] == keys


def test_duplicate_check_reads_the_other_slots_whole(sandbox, bin_dir):
    # Even for an inactive account: the keys it read are saved empty.
    svc, token = start(sandbox, bin_dir, CONF + "[account_info_3]\n"
                       "username=9\n")
    assert request(sandbox, "POST", "/api/set-sip-slave1-info", "{}",
                   token) == SUCCESS
    stored = sections(sandbox.read("/etc/speaker.conf"))
    names = [n for n in stored if n.startswith("account_info")]
    assert names == ["account_info_3", "account_info_1", "account_info_2"]
    assert stored["account_info_1"] == [
        ("server", ""), ("port", ""), ("username", ""), ("enable", "")]
    assert stored["account_info_3"] == [
        ("username", "9"), ("server", ""), ("port", ""), ("enable", "")]
