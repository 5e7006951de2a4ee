"""The schedule, the holidays and the timed reboot against the running
service: the sections and keys written, the forms of dates, times, days and
playlists, the action script's arguments, and refused inputs."""
import json
import time

import pytest

from test_auth import login, request, start

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[restart-timer]\nenable=1\ntype=day\nday=\nweek=\nhour=4\n"
        "minutes=xx\n")
SCHEDULE = "/oem/etc/schedule.conf"
SHELL_ACTION = "/etc/scripts/shell_action.sh"
SUCCESS = (200, '{"status":"success"}\n')
NO_DAYS = {str(d): False for d in range(7)}
EMPTY_ITEM = {
    "enable": False, "name": "", "description": "", "startDate": "",
    "endDate": "", "startTime": "", "endTime": "", "weekdays": NO_DAYS,
    "interval": 0, "source": "", "audio_file": "", "playlist": "",
    "play_times": 0, "enholiday": False, "priority": "", "volume": 0,
    "trigger_screen": ""}
MORNING = {
    "id": 2, "enable": True, "name": "Morning", "description": "bell <1>",
    "startDate": "2024-05-01", "endDate": "2024-12-31",
    "startTime": "08:30", "endTime": "9:05",
    "weekdays": {"1": True, "3": True, "5": True, "0": False}, "interval": 15,
    "source": "local", "audio_file": "bell.mp3", "playlist": "morning",
    "play_times": 3, "enholiday": True, "priority": "4", "volume": 7,
    "trigger_screen": "2"}
MORNING_KEYS = [
    "enable=yes", "name=Morning", "description=bell <1>", "interval=15",
    "s_year=2024", "s_month=05", "s_day=01", "e_year=2024", "e_month=12",
    "e_day=31", "s_hour=08", "s_min=30", "e_hour=9", "e_min=05",
    "weeks=135", "source=local", "audio_file=bell.mp3", "play_times=3",
    "enholiday=yes", "playlist=morning.m3u", "priority=4", "volume=7",
    "trigger_screen=2"]


def section(conf, name):
    """The lines of one section, without its header."""
    lines = conf.split(f"[{name}]\n", 1)[1].split("\n[", 1)[0]
    return lines.strip("\n").split("\n")


def data(reply):
    status, body = reply
    assert status == 200, reply
    return json.loads(body)["data"]


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.stub_device_scripts()
    sandbox.write(SCHEDULE, "[schedule_5]\nenable=1\ns_year=2024\ns_month=\n"
                  "s_day=3\ne_year=2025\ne_month=1\ne_day=2\ns_hour=7\n"
                  "e_hour=8\ne_min=0\nweeks=7x1\nplaylist=a.m3u.m3u\n"
                  "volume=abc\n[holidays]\ndata=\n")
    svc = start(sandbox, bin_dir, CONF)
    return svc, login(sandbox, "boss", "pw")


def test_stored_forms_read_back(sandbox, service):
    svc, token = service
    items = data(request(sandbox, "GET", "/api/get-scheduler-info",
                         token=token))["schedulerItems"]
    assert [item["id"] for item in items] == list(range(1, 31))
    assert items[0] == dict(EMPTY_ITEM, id=1)
    assert items[4] == dict(
        EMPTY_ITEM, id=5, enable=True, startDate="", endDate="2025-1-2",
        startTime="", endTime="8:0", weekdays=dict(NO_DAYS, **{"1": True}),
        playlist="a.m3u")


def test_schedule_round_trip_and_disabled_ids(sandbox, service):
    svc, token = service
    items = [dict(EMPTY_ITEM, id=n, enable=True) for n in range(1, 31)]
    items[1] = MORNING
    items[2]["enable"] = items[6]["enable"] = False
    body = json.dumps({"schedulerItems": items + [dict(MORNING, id=99)]})
    assert request(sandbox, "POST", "/api/set-scheduler-info", body,
                   token) == SUCCESS
    conf = sandbox.read(SCHEDULE)
    assert section(conf, "schedule_2") == MORNING_KEYS
    assert "[schedule_0]" not in conf
    assert sandbox.wait_stub_calls(SHELL_ACTION) == [
        ["disableSchedule", "3,7", "&"]]
    got = data(request(sandbox, "GET", "/api/get-scheduler-info",
                       token=token))["schedulerItems"]
    assert got[1] == dict(MORNING, weekdays={
        "0": False, "1": True, "2": False, "3": True, "4": False,
        "5": True, "6": False})
    assert got[2] == dict(EMPTY_ITEM, id=3)
    # All active: no command.
    items[2]["enable"] = items[6]["enable"] = True
    assert request(sandbox, "POST", "/api/set-scheduler-info",
                   json.dumps({"schedulerItems": items}), token) == SUCCESS
    time.sleep(0.5)
    assert len(sandbox.stub_calls(SHELL_ACTION)) == 1


def test_times_with_seconds_keep_hour_and_minute(sandbox, service):
    svc, token = service
    items = [dict(EMPTY_ITEM, id=n, enable=True) for n in range(1, 31)]
    items[1] = dict(MORNING, startTime="07:45:30", endTime="9:05:0")
    assert request(sandbox, "POST", "/api/set-scheduler-info",
                   json.dumps({"schedulerItems": items}), token) == SUCCESS
    keys = section(sandbox.read(SCHEDULE), "schedule_2")
    assert [k for k in keys if k.startswith(("s_hour", "s_min", "e_hour",
                                             "e_min"))] == [
        "s_hour=07", "s_min=45", "e_hour=9", "e_min=05"]
    got = data(request(sandbox, "GET", "/api/get-scheduler-info",
                       token=token))["schedulerItems"][1]
    assert (got["startTime"], got["endTime"]) == ("07:45", "9:05")


def test_short_table_fills_with_empty_items_of_id_0(sandbox, service):
    svc, token = service
    body = json.dumps({"schedulerItems": [
        {"id": 1, "enable": True, "playlist": ""},
        {"id": 2, "enable": True, "weekdays": {}}]})
    assert request(sandbox, "POST", "/api/set-scheduler-info", body,
                   token) == SUCCESS
    assert sandbox.wait_stub_calls(SHELL_ACTION) == [
        ["disableSchedule", ",".join(["0"] * 28), "&"]]
    conf = sandbox.read(SCHEDULE)
    assert section(conf, "schedule_0") == [
        "enable=no", "name=", "description=", "interval=0", "s_year=",
        "s_month=", "s_day=", "e_year=", "e_month=", "e_day=", "s_hour=",
        "s_min=", "e_hour=", "e_min=", "weeks=", "source=", "audio_file=",
        "play_times=0", "enholiday=no", "playlist=", "priority=", "volume=0",
        "trigger_screen="]
    assert "playlist=\n" in conf.split("[schedule_1]")[1]


def test_keys_created_by_a_read_keep_the_read_order(sandbox, service):
    svc, token = service
    # The read creates the missing keys of [schedule_1]; the save after it
    # sets them where they are.
    data(request(sandbox, "GET", "/api/get-scheduler-info", token=token))
    items = [dict(EMPTY_ITEM, id=n, enable=True) for n in range(1, 31)]
    items[0] = dict(MORNING, id=1)
    assert request(sandbox, "POST", "/api/set-scheduler-info",
                   json.dumps({"schedulerItems": items}), token) == SUCCESS
    value = dict(line.split("=", 1) for line in MORNING_KEYS)
    read_order = [
        "enable", "name", "description", "interval", "source", "audio_file",
        "play_times", "enholiday", "priority", "volume", "trigger_screen",
        "s_year", "s_month", "s_day", "e_year", "e_month", "e_day", "s_hour",
        "s_min", "e_hour", "e_min", "weeks", "playlist"]
    assert section(sandbox.read(SCHEDULE), "schedule_1") == [
        f"{key}={value[key]}" for key in read_order]


@pytest.mark.parametrize("change", [
    {"id": 31}, {"id": -1},
    {"startDate": "2024-05"}, {"startDate": "2024/05/01"},
    {"endDate": "2024-13-01"}, {"endDate": "2024-05-01-02"},
    {"startDate": "24-5-x"}, {"startTime": "0830"}, {"startTime": "24:00"},
    {"endTime": "08:60"}, {"endTime": " 8:30"},
    {"endTime": "08:30:60"}, {"endTime": "08:30:"}, {"startTime": "08:30:x"},
    {"startTime": "08:30:00:00"}, {"startTime": "08:30:000"},
    {"startTime": "08::00"}, {"startTime": ":30:00"},
    {"name": "a\nb"}, {"playlist": "x\r"}, {"trigger_screen": "\u0001"},
    {"interval": "5"}, {"weekdays": [1, 3]},
])
def test_refused_schedule_stores_and_runs_nothing(sandbox, service, change):
    svc, token = service
    before = sandbox.read(SCHEDULE)
    items = [dict(MORNING, id=n, enable=False) for n in range(1, 31)]
    items[29] = dict(items[29], **change)
    assert request(sandbox, "POST", "/api/set-scheduler-info",
                   json.dumps({"schedulerItems": items}), token) == (200, "")
    assert sandbox.read(SCHEDULE) == before
    # Nothing of it stays in memory either.
    got = data(request(sandbox, "GET", "/api/get-scheduler-info",
                       token=token))["schedulerItems"]
    assert got[0] == dict(EMPTY_ITEM, id=1)
    assert sandbox.stub_calls(SHELL_ACTION) == []


def test_holidays(sandbox, service):
    svc, token = service
    assert data(request(sandbox, "GET", "/api/get-holidays",
                        token=token)) == {"holidays": []}
    for body, stored in (
            ('["2024-12-25","2025-01-01"]',
             '{"holidays":["2024-12-25","2025-01-01"]}'),
            ("[]", '{"holidays":[]}'),
            ('["a<b>\\n"]', '{"holidays":["a\\u003cb\\u003e\\n"]}')):
        assert request(sandbox, "POST", "/api/set-holidays", body,
                       token) == SUCCESS
        assert section(sandbox.read(SCHEDULE), "holidays") == [
            "data=" + stored]
        assert data(request(sandbox, "GET", "/api/get-holidays",
                            token=token)) == json.loads(stored)
    before = sandbox.read(SCHEDULE)
    for body in ('{"holidays":[]}', "[1]", "not json", "null", '"x"', "1",
                 json.dumps(["2024-12-25"] * 3000)):
        assert request(sandbox, "POST", "/api/set-holidays", body,
                       token) == (200, ""), body
    assert sandbox.read(SCHEDULE) == before
    assert sandbox.stub_calls() == []


@pytest.mark.parametrize("stored", ["abc", "[]", '{"holidays":[1]}'])
def test_stored_holidays_that_do_not_parse(sandbox, bin_dir, stored):
    sandbox.write(SCHEDULE, f"[holidays]\ndata={stored}\n")
    start(sandbox, bin_dir, CONF)
    token = login(sandbox, "boss", "pw")
    assert request(sandbox, "GET", "/api/get-holidays", token=token) == (
        200, '{"status":400}\n')
    assert sandbox.read(SCHEDULE) == f"[holidays]\ndata={stored}\n"


def test_timed_reboot(sandbox, service):
    svc, token = service
    assert data(request(sandbox, "GET", "/api/get-cronreboot",
                        token=token)) == {
        "enable": True, "type": "day", "day": "", "week": "", "hour": "4",
        "minutes": "xx"}
    body = '{"enable":true,"type":"week","week":"1","hour":"3","minutes":"30"}'
    assert request(sandbox, "POST", "/api/set-cronreboot", body,
                   token) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "restart-timer") == [
        "enable=yes", "type=week", "day=", "week=1", "hour=3", "minutes=30"]
    assert sandbox.wait_stub_calls(SHELL_ACTION) == [["set_cronreboot"]]
    assert request(sandbox, "POST", "/api/set-cronreboot",
                   '{"type":"month","day":"31","hour":"23","minutes":"59"}',
                   token) == SUCCESS
    assert section(sandbox.read("/etc/speaker.conf"), "restart-timer") == [
        "enable=no", "type=month", "day=31", "week=", "hour=23",
        "minutes=59"]
    assert sandbox.wait_stub_calls(SHELL_ACTION, 2)[1] == ["set_cronreboot"]


@pytest.mark.parametrize("change", [
    {"type": "hour"}, {"type": "week "}, {"day": "0"}, {"day": "32"},
    {"week": "7"}, {"week": "-1"}, {"hour": "24"}, {"hour": "+3"},
    {"minutes": "60"}, {"minutes": "5 * * * root rm"}, {"minutes": "3\n"},
    {"hour": "003"}, {"day": 5}, {"enable": "yes"},
])
def test_refused_timed_reboot(sandbox, service, change):
    svc, token = service
    before = sandbox.read("/etc/speaker.conf")
    body = dict({"enable": True, "type": "week", "week": "1", "hour": "3",
                 "minutes": "30"}, **change)
    assert request(sandbox, "POST", "/api/set-cronreboot", json.dumps(body),
                   token) == (200, "")
    assert sandbox.read("/etc/speaker.conf") == before
    assert sandbox.stub_calls(SHELL_ACTION) == []


def test_failed_saves_answer_an_error_and_run_nothing(sandbox, service):
    svc, token = service
    mount = sandbox.sh("mount --bind /etc /etc && mount -o remount,bind,ro "
                       "/etc && mount --bind /oem/etc /oem/etc && "
                       "mount -o remount,bind,ro /oem/etc")
    assert mount.returncode == 0, mount.stderr
    failure = (500, '{"message":"save config failure",'
                    '"status":"internal error"}\n')
    for path, body in (
            ("/api/set-scheduler-info", '{"schedulerItems":[]}'),
            ("/api/set-holidays", '["2024-12-25"]'),
            ("/api/set-cronreboot", '{"enable":true,"type":"day"}')):
        assert request(sandbox, "POST", path, body, token) == failure, path
    assert sandbox.stub_calls(SHELL_ACTION) == []
