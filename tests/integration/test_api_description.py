"""The API description (web/public/openapi.json) against the route table and
the running service; every other black-box test validates its replies too
(conftest.py)."""
import jsonschema

import api_description
from test_auth import login

DOC = api_description.load()
OPERATIONS = {(m.upper(), p) for p, ops in DOC["paths"].items() for m in ops}


def test_every_route_of_the_table_is_described():
    table = api_description.route_table()
    assert len(table) > 50
    missing = sorted(set(table) - OPERATIONS)
    assert not missing, f"routes without a description: {missing}"


def test_each_operation_names_the_least_role_of_its_row():
    roles = api_description.route_roles()
    wrong = sorted((m, p, role) for (m, p), role in roles.items()
                   if DOC["paths"][p][m.lower()].get("x-least-role") != role)
    assert not wrong, wrong


def test_each_operation_names_whether_api_keys_are_refused():
    table = api_description.route_sessions_only()
    described = {(m.upper(), p) for p, ops in DOC["paths"].items()
                 for m, op in ops.items() if op.get("x-sessions-only")}
    assert len(table) > 10 and described == table


def test_the_description_is_sound():
    assert DOC["openapi"].startswith("3.1")
    schemas = {"$defs": DOC["components"]["schemas"]}
    jsonschema.Draft202012Validator.check_schema(schemas)
    # Every reference names a schema that exists.
    refs = set()

    def walk(x):
        if isinstance(x, dict):
            if "$ref" in x:
                refs.add(x["$ref"])
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)
    walk(DOC)
    names = {"#/components/schemas/" + n for n in DOC["components"]["schemas"]}
    assert refs and refs <= names, refs - names
    for (method, path) in OPERATIONS:
        op = DOC["paths"][path][method.lower()]
        assert "200" in op["responses"], (method, path)
        if path != "/api/login":  # 401 there: a wrong password
            assert ("401" in op["responses"]) == (not op.get("x-public")), \
                path
    public = {p for m, p in OPERATIONS if DOC["paths"][p][m.lower()].get(
        "x-public")}
    assert public == {"/api/login", "/api/get-location-info", "/api/get-real-model-info",
                      "/api/logo", "/api/favicon", "/api/show-start",
                      "/api/get-model-info"}


def test_a_wrong_reply_is_caught():
    check = api_description.ReplyCheck(DOC)
    check.check("GET", "/api/get-ssh", 200, "application/json",
                b'{"data":{"sshd":"no"},"status":"success"}\n')
    check.check("GET", "/api/version?x=1", 200, "application/json",
                b'{"data":{"date":"","version":"1"},"status":"success"}\n')
    check.check("POST", "/api/login", 418, "application/json", b'{}')
    check.check("GET", "/api/get-ssh", 200, "application/json",
                b'{"data":{"sshd":true},"status":"success"}\n')
    check.check("GET", "/no/api", 200, "application/json", b'[1]')
    assert len(check.errors) == 3, check.errors
    assert "sshd" in check.errors[0] and "reset_default" in check.errors[1]


CONF = ("[system]\nmodel=PW84-R\nui_model=PW84-R\naccess_type=0\n"
        "hard_version=Ver1.5\n"
        "[secret]\nui_username=boss\nui_password=pw\n"
        "[account_info_1]\nenable=yes\nusername=1000\nserver=10.0.0.1\n")
SIDE_EFFECTS = {"/api/reboot", "/api/reset", "/api/start-tcpdump",
                "/api/tcpdump-download", "/api/log-download",
                "/api/conf-download-yaml", "/api/conf-download-json",
                "/api/show-start", "/api/cancel-text", "/api/ring-download",
                "/api/download-log-file", "/api/change-password"}


def test_the_service_answers_as_described(sandbox, bin_dir):
    """Every GET route without side effects, read from a configured device:
    each JSON reply validates (the sandbox fixture fails the test
    otherwise)."""
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.stub("/usr/bin/uptime",
                 stdout=" 10:00:00 up 3 min,  1 user,  load average: 0\n")
    sandbox.write("/etc/speaker.conf", CONF)
    sandbox.redis_cli("SET", "baresip-reg-status-1000-10.0.0.1",
                      '{"status":"ok","Cause":""}')
    sandbox.write("/oem/etc/volctrl.conf",
                  '[priority]\nvalue={"mebers":[{"priority":1,'
                  '"name":"SIP"}]}\n')
    sandbox.write("/oem/etc/schedule.conf",
                  '[holidays]\ndata={"holidays":["2024-01-01"]}\n')
    sandbox.write("/userdata/cdr.csv",
                  "2024-03-05,14:07:09,1,1001,1000,12,incoming,answered,"
                  "hangup\n")
    sandbox.write("/userdata/system.csv",
                  "2024-03-05 14:07:09,VolumeControl,Mute,Volume:0\n")
    sandbox.write("/etc/logo/logo.png", b"\x89PNG\r\n\x1a\n")
    sandbox.write("/etc/logo/favicon.ico", b"\x00\x00\x01\x00")
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    token = login(sandbox, "boss", "pw")
    served = 0
    for method, path in sorted(OPERATIONS):
        if method != "GET" or path in SIDE_EFFECTS or path in (
                "/api/sipphone", "/api/relay", "/api/flasher", "/api/player",
                "/api/urlplayer", "/api/screen") or "check" in path:
            continue
        query = "?page=1&limit=10" if path in ("/api/get-cdr",
                                                 "/api/get-operation") else ""
        conn = sandbox.http(80)
        conn.request("GET", path + query, headers={"Authorization": token})
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        # A route this build does not serve yet reaches the front end.
        if reply.getheader("Content-Type", "").startswith("application/json"):
            assert reply.status == 200, (path, reply.status, body[:200])
            served += 1
    assert served >= 30
    assert sandbox.reply_check.checked >= served
