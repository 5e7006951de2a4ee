"""Volume settings, source priorities, the broadcast channel and the device
state, against the running service with a real Redis, a stub amixer and the
arbitration listening on the bus."""
import json
import re
import socket
import time

from test_auth import login, request

VOLCTRL = ("[volume]\nvolume_in=3\nvolume_out=7\nkey_beep=yes\n"
           "incoming_audio_output=speaker\noutgoing_audio_output=lineout\n"
           "always_play_ip=no\nenable_threshold=1\nvolume_threshold=8\n"
           "sip_volume=50\nonvif_volume=40\nbroadcast_volume=30\n"
           "multicast_1_volume=11\n"
           "[priority]\nvalue={\"mebers\":[{\"priority\":3,\"name\":\"SIP\"},"
           "{\"priority\":1,\"name\":\"ONVIF\"}]}\n")
SPEAKER = ("[system]\nmodel={model}\nmusic_auto_resume=no\naccess_type=0\n"
           "[secret]\nui_username=boss\nui_password=pw\n"
           "[broadcast-channel]\nenable=no\nchoose_channel=12\n"
           "channel_12=239.255.12.1\nchannel_12_port=8412\n")


def start(sandbox, bin_dir, model="X1", volctrl=VOLCTRL):
    sandbox.start_redis()
    sandbox.stub("/usr/bin/amixer")
    sandbox.stub("/etc/scripts/pa_mute.sh")
    sandbox.write("/etc/speaker.conf", SPEAKER.format(model=model))
    sandbox.write("/oem/etc/volctrl.conf", volctrl)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


def wait_subscribed(sandbox, channel, timeout=10):
    """Waits until someone (the service) subscribes to channel on Redis."""
    deadline = time.monotonic() + timeout
    while True:
        out = sandbox.redis_cli("PUBSUB", "NUMSUB", channel).split()
        if len(out) == 2 and int(out[1]) >= 1:
            return
        assert time.monotonic() < deadline, out
        time.sleep(0.05)


def data(reply):
    status, body = reply
    assert status == 200, reply
    return json.loads(body)["data"]


def test_set_volume_decodes_over_stored_values(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    with sandbox.redis() as bus:
        bus.subscribe("volume-web-set-channel")
        status, body = request(sandbox, "POST", "/api/set-volume",
                               '{"masterVolume":{"volume_out":5}}', token)
        assert (status, body) == (200, '{"status":"success"}\n')
        published = bus.next_message(timeout=5)
    sources = {"sip_volume": 50, "onvif_volume": 40, "broadcast_volume": 30,
               "multicast_1_volume": 11}
    for i in range(2, 10):
        sources[f"multicast_{i}_volume"] = 0
    message = json.loads(published[-1] if isinstance(published, (list, tuple))
                         else published)
    assert list(message) == ["appVolume", "type"]
    assert message["type"] == "volume"
    assert message["appVolume"] == sources
    got = data(request(sandbox, "GET", "/api/get-volume", token=token))
    assert got["masterVolume"] == {
        "volume_in": 3, "volume_out": 5, "key_beep": True,
        "incoming_audio_output": "speaker", "outgoing_audio_output": "lineout",
        "music_auto_resume": False, "always_play_ip": False,
        "enable_threshold": True, "volume_threshold": 8}
    calls = sandbox.wait_stub_calls("/usr/bin/amixer", 2)
    assert calls == [["-q", "sset", "'Master',0", "88"],
                     ["-q", "sset", "'ADC ALC Group 3 Right'", "24"]]


def test_level_tables_and_bad_bodies(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    for body, master, mic in (
            ('{"masterVolume":{"volume_out":12,"volume_in":-1}}', "0", None),
            ('{"masterVolume":{"volume_out":-1,"volume_in":10}}', "0", "0"),
            ('{"masterVolume":{"volume_out":4,"volume_in":4}}', "81", "26")):
        before = len(sandbox.stub_calls("/usr/bin/amixer"))
        assert request(sandbox, "POST", "/api/set-volume", body, token)[0] == 200
        want = [["-q", "sset", "'Master',0", master]]
        if mic is not None:
            want.append(["-q", "sset", "'ADC ALC Group 3 Right'", mic])
        calls = sandbox.wait_stub_calls("/usr/bin/amixer", before + len(want))
        assert calls[before:] == want, body
    stored = sandbox.read("/oem/etc/volctrl.conf")
    assert request(sandbox, "POST", "/api/set-volume", "not json",
                   token) == (200, "")
    assert sandbox.read("/oem/etc/volctrl.conf") == stored


def test_gpio_follows_the_output_on_ry_models(sandbox, bin_dir):
    # sysfs of the sandbox has no GPIO: a writable stand-in for the node.
    made = sandbox.sh("mount -t tmpfs gpio /sys/class && "
                      "mkdir -p /sys/class/gpio/gpio133")
    assert made.returncode == 0, made.stderr
    svc, token = start(sandbox, bin_dir, model="Ry-40")
    request(sandbox, "POST", "/api/set-volume",
            '{"masterVolume":{"incoming_audio_output":"lineout"}}', token)
    assert sandbox.read("/sys/class/gpio/gpio133/value") == "0"
    request(sandbox, "POST", "/api/set-volume",
            '{"masterVolume":{"incoming_audio_output":"speaker"}}', token)
    assert sandbox.read("/sys/class/gpio/gpio133/value") == "1"


def test_priorities(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir, model="PW84-R")
    rows = data(request(sandbox, "GET", "/api/get-volume-priority",
                        token=token))["mebers"]
    assert rows == [{"priority": 1, "name": "ONVIF"},
                    {"priority": 3, "name": "SIP"},
                    {"priority": 5, "name": "SCHEDULER-AUDIO"}]
    with sandbox.redis() as bus:
        bus.subscribe("volume-web-set-channel")
        for body, stored in (
                ('[{"priority":2,"name":"SIP"}]',
                 '{"mebers":[{"priority":2,"name":"SIP"}]}'),
                ("[]", '{"mebers":[]}')):
            assert request(sandbox, "POST", "/api/set-volume-priority", body,
                           token) == (200, '{"status":"success"}\n')
            assert f"value={stored}\n" in sandbox.read("/oem/etc/volctrl.conf")
            message = bus.next_message(timeout=5)
            text = message[-1] if isinstance(message, (list, tuple)) else message
            if isinstance(text, bytes):
                text = text.decode()
            assert text == '{"mebers":' + stored + ',"type":"priority"}'
    # Null is no table either: it would leave the sources without one.
    for body in ("{}", "null"):
        assert request(sandbox, "POST", "/api/set-volume-priority", body,
                       token) == (200, "")
    assert "value={\"mebers\":[]}\n" in sandbox.read("/oem/etc/volctrl.conf")


def test_priorities_on_other_models_and_empty_table(sandbox, bin_dir):
    table = ('{"mebers":[{"priority":2,"name":"SCHEDULER-AUDIO"},'
             '{"priority":1,"name":"SIP"},{"priority":4,"name":"SCHEDULER-AUDIO"}]}')
    svc, token = start(sandbox, bin_dir, volctrl="[priority]\nvalue=" + table + "\n")
    rows = data(request(sandbox, "GET", "/api/get-volume-priority",
                        token=token))["mebers"]
    assert rows == [{"priority": 1, "name": "SIP"}]
    sandbox.write("/oem/etc/volctrl.conf", "[priority]\nvalue=\n")
    svc.stop()
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    assert request(sandbox, "GET", "/api/get-volume-priority",
                   token=token) == (200, "")


def test_broadcast_channel_settings_restart_and_stop_the_listener(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    got = data(request(sandbox, "GET", "/api/get-vc-multicast", token=token))
    assert got["enable"] is False and got["choose_channel"] == 12
    assert got["tableData"][1] == {"channel": 12,
                                   "multicast_address": "239.255.12.1",
                                   "multicast_port": 8412}
    assert got["tableData"][0] == {"channel": 11, "multicast_address": "",
                                   "multicast_port": 0}
    body = {"enable": True, "choose_channel": 12, "tableData": [
        {"channel": 11, "multicast_address": "239.255.11.1",
         "multicast_port": 8411},
        {"channel": 12, "multicast_address": "239.255.12.9",
         "multicast_port": 8412}]}
    assert request(sandbox, "POST", "/api/set-vc-multicast", json.dumps(body),
                   token) == (200, '{"status":"success"}\n')
    conf = sandbox.read("/etc/speaker.conf")
    assert "enable=yes\n" in conf and "channel_12=239.255.12.9\n" in conf
    assert "channel_0=\n" in conf and "channel_0_port=0\n" in conf
    maddr = sandbox.run(["ip", "maddr", "show", "dev", "lo"]).stdout
    assert "239.255.12.9" in maddr
    device = data(request(sandbox, "GET", "/api/get-device-info", token=token))
    assert device["channel_status"]["active"] is True
    assert device["channel_status"]["channel"] == 12

    body["enable"] = False
    assert request(sandbox, "POST", "/api/set-vc-multicast", json.dumps(body),
                   token)[0] == 200
    assert "239.255.12.9" not in sandbox.run(
        ["ip", "maddr", "show", "dev", "lo"]).stdout
    assert request(sandbox, "POST", "/api/set-vc-multicast", "[",
                   token) == (400, '{"message":"decode Multicast failure",'
                                   '"status":"bad request"}\n')


def bad_request(message):
    return 400, json.dumps({"message": message, "status": "bad request"},
                           separators=(",", ":")) + "\n"


def test_broadcast_channel_that_is_no_group_is_refused(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)

    def post(enable, channel, table):
        return request(sandbox, "POST", "/api/set-vc-multicast", json.dumps(
            {"enable": enable, "choose_channel": channel, "tableData": [
                {"channel": c, "multicast_address": a, "multicast_port": p}
                for c, a, p in table]}), token)

    # Stored unchecked while the channel is off; then it is the stored
    # address that an enabling request without channel 12 would follow.
    assert post(False, 12, [(12, "10.0.0.1", 8412)])[0] == 200
    stored = sandbox.read("/etc/speaker.conf")
    for channel, table, message in (
            (12, [], "channel_12: address 10.0.0.1 is not a multicast group"),
            (12, [(12, "239.255.12.9", 8412), (12, "192.168.1.20", 8412)],
             "channel_12: address 192.168.1.20 is not a multicast group"),
            (12, [(12, "240.0.0.1", 8412)],
             "channel_12: address 240.0.0.1 is not a multicast group"),
            (13, [(12, "239.255.12.9", 8412)],
             "channel_13: address  is not a multicast group"),
            (15, [(15, "239.255.15.1", 70000)],
             "channel_15: port 70000 out of range"),
            (11, [(11, "239.255.11.1", 0)],
             "channel_11: port 0 out of range")):
        assert post(True, channel, table) == bad_request(message), table
        assert sandbox.read("/etc/speaker.conf") == stored
    # The fixed channels need no table.
    assert post(True, 4, [])[0] == 200
    assert "choose_channel=4\n" in sandbox.read("/etc/speaker.conf")
    assert svc.poll() is None


def test_failed_listener_restart_leaves_the_service_answering(sandbox,
                                                             bin_dir):
    svc, token = start(sandbox, bin_dir)
    group = "239.255.12.9"
    body = json.dumps({"enable": True, "choose_channel": 12, "tableData": [
        {"channel": 12, "multicast_address": group, "multicast_port": 8412}]})

    def restart_fails(log_line):
        assert request(sandbox, "POST", "/api/set-vc-multicast", body,
                       token) == (200, '{"status":"success"}\n')
        svc.wait_for(re.escape(f'level=error msg="{log_line}"'))
        device = data(request(sandbox, "GET", "/api/get-device-info",
                              token=token))
        assert device["channel_status"]["channel_status"] == "offline"
        assert group not in sandbox.run(["ip", "maddr", "show", "dev",
                                         "lo"]).stdout
        assert svc.poll() is None

    # No multicast route: the group cannot be joined.
    sandbox.run(["ip", "route", "del", "224.0.0.0/4"], check=True)
    restart_fails("JoinGroup error: setsockopt: no such device")
    sandbox.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src",
                 "127.0.0.1"], check=True)
    # The port held without address reuse: the socket cannot be bound.
    with sandbox.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 8412))
        restart_fails(f"listen multicast error: listen udp4 {group}:8412: "
                      "bind: address already in use")
    # Nothing left over: the next restart follows the group.
    assert request(sandbox, "POST", "/api/set-vc-multicast", body,
                   token)[0] == 200
    svc.wait_for(rf"Listening on {group}:8412 \.\.\.")
    assert group in sandbox.run(["ip", "maddr", "show", "dev", "lo"]).stdout
    assert "level=fatal" not in svc.stderr()


def test_device_info_sip_states(sandbox, bin_dir):
    svc, token = start(sandbox, bin_dir)
    sandbox.write("/etc/speaker.conf", SPEAKER.format(model="X1") +
                  "[account_info_1]\nusername=100\nserver=pbx\nport=\n"
                  "[account_info_2]\nusername=200\nserver=pbx\nport=x\n"
                  "domain=corp\n"
                  "[account_info_3]\nusername=300\nserver=\n")
    svc.stop()
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    sandbox.redis_cli("SET", "baresip-reg-status-100-pbx",
                      '{"status":"ok","Cause":""}')
    sandbox.redis_cli("SET", "baresip-call-status-100-pbx",
                      '{"status":"ringing"}')
    sandbox.redis_cli("SET", "baresip-reg-status-200-corp",
                      '{"status":"fail","Cause":"init query"}')
    got = data(request(sandbox, "GET", "/api/get-device-info", token=token))
    assert got == {
        "sip_master_status": {"sip_address": "100@pbx:5060", "status": "ok",
                              "call_status": "ringing"},
        "sip_slave_1_status": {"sip_address": "200@pbx:0", "status": "fail",
                               "call_status": ""},
        "sip_slave_2_status": {"sip_address": "", "status": "disable",
                               "call_status": ""},
        "channel_status": {"active": False, "channel": 0, "tempVolume": 0,
                           "channel_status": "offline"}}
    sandbox.redis_cli("SET", "baresip-reg-status-200-corp",
                      '{"status":"busy","Cause":"486"}')
    sandbox.redis_cli("DEL", "baresip-reg-status-100-pbx")
    got = data(request(sandbox, "GET", "/api/get-device-info", token=token))
    assert got["sip_master_status"]["status"] == "unregister"
    assert got["sip_slave_1_status"] == {"sip_address": "200@pbx:0",
                                         "status": "unknown",
                                         "call_status": "486"}


def test_arbitration_over_the_bus(sandbox, bin_dir):
    table = ('{"mebers":[{"priority":1,"name":"SIP"},'
             '{"priority":2,"name":"MULTICAST"}]}')
    svc, token = start(sandbox, bin_dir, volctrl=VOLCTRL.split("[priority]")[0]
                       + "[priority]\nvalue=" + table + "\n")
    with sandbox.redis() as bus:
        bus.subscribe("volume-value-channel")
        wait_subscribed(sandbox, "volume-event-channel")
        sandbox.redis_cli("PUBLISH", "volume-event-channel",
                          '{"name":"SIP","action":"on"}')
        assert sandbox.wait_stub_calls("/etc/scripts/pa_mute.sh", 1) == [["0"]]
        sandbox.redis_cli("PUBLISH", "volume-event-channel",
                          '{"name":"MULTICAST","action":"on"}')
        message = bus.next_message(timeout=5)
        text = message[-1] if isinstance(message, (list, tuple)) else message
        if isinstance(text, bytes):
            text = text.decode()
        values = json.loads(text)
        assert values["sip_volume"] == 50 and values["multicast_9_volume"] == 0
        assert len(values) == 10
