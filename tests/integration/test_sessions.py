"""Sessions, named users and the least role of every route, against the
running service in the sandbox."""
import json
import time

import api_description
import sandbox as sandbox_mod
from test_auth import CONF, UNAUTHORIZED, login, request, start

FORBIDDEN = '{"status":403}\n'
SUCCESS = (200, '{"status":"success"}\n')


# Any Host but the device's own "127.0.0.1": the control routes' local
# callers need no token, and these tests speak for remote clients.
HOST = "speaker.local"


def call(sandbox, token, path, body=None, method=None):
    method = method or ("POST" if body is not None else "GET")
    data = None if body is None else json.dumps(body)
    return request(sandbox, method, path, data, token=token, host=HOST)


def get_data(sandbox, token, path):
    status, body = call(sandbox, token, path)
    assert status == 200, (path, status, body)
    return json.loads(body)["data"]


def add_user(sandbox, admin, name, role, password):
    assert call(sandbox, admin, "/api/set-user",
                {"name": name, "role": role, "password": password}) == SUCCESS


def alive(sandbox, token):
    status, body = call(sandbox, token, "/api/version")
    assert status in (200, 401), (status, body)
    if status == 401:
        assert body == UNAUTHORIZED
    return status == 200


def test_logout_restart_and_session_times(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    admin = login(sandbox, "boss", "pw")
    kept, leaving = login(sandbox, "boss", "pw"), login(sandbox, "boss", "pw")
    assert len({admin, kept, leaving}) == 3
    assert call(sandbox, leaving, "/api/logout", {}) == SUCCESS
    assert not alive(sandbox, leaving) and alive(sandbox, kept)
    assert get_data(sandbox, admin, "/api/get-session-settings") == \
        {"idle_timeout": 1800, "max_lifetime": 86400}

    # Sessions and their times outlive a restart; the ended one stays ended.
    svc.stop()
    state = sandbox.run(["stat", "-c", "%a", "/etc/hallorn/sessions.json",
                         "/etc/hallorn/token.key"]).stdout.split()
    assert state == ["600", "600"]
    stored = sandbox.read("/etc/hallorn/sessions.json")
    # Neither the password nor a token is kept (ids are random text, so a
    # short password may stand inside one: compare whole values).
    values = [v for s in json.loads(stored)["sessions"] for v in s.values()]
    assert "pw" not in values
    assert admin not in stored and kept not in stored
    svc = start(sandbox, bin_dir, conf=None)
    assert alive(sandbox, kept) and alive(sandbox, admin)
    assert not alive(sandbox, leaving)

    for bad in ({"idle_timeout": 4}, {"max_lifetime": 2592001},
                {"idle_timeout": "5"}):
        status, body = call(sandbox, admin, "/api/set-session-settings", bad)
        assert status == 400, (bad, body)
    assert call(sandbox, admin, "/api/set-session-settings",
                {"idle_timeout": 5, "max_lifetime": 9}) == SUCCESS
    assert get_data(sandbox, admin, "/api/get-session-settings") == \
        {"idle_timeout": 5, "max_lifetime": 9}
    settings = sandbox.run(["stat", "-c", "%a",
                            "/etc/hallorn/session-settings.json"]).stdout
    assert settings.strip() == "600"
    assert "idle" not in sandbox.read("/etc/speaker.conf")

    # One session in use every second, one left idle: the idle one ends
    # after 5 s, the used one 9 s after its login.
    busy, idle = login(sandbox, "boss", "pw"), login(sandbox, "boss", "pw")
    born = time.monotonic()
    while time.monotonic() - born < 6.5:
        assert alive(sandbox, busy)
        time.sleep(1)
    assert not alive(sandbox, idle)
    deadline = born + 20
    while alive(sandbox, busy):
        assert time.monotonic() < deadline, "the session outlived its life"
        time.sleep(0.5)
    assert time.monotonic() - born > 8
    svc.stop()


def test_password_changes_end_the_accounts_sessions(sandbox, bin_dir):
    start(sandbox, bin_dir)
    admin, other_admin = login(sandbox, "boss", "pw"), login(sandbox, "boss",
                                                             "pw")
    add_user(sandbox, admin, "eve", "operator", "e1")
    add_user(sandbox, admin, "bob", "viewer", "b1")
    eve, bob = login(sandbox, "eve", "e1"), login(sandbox, "bob", "b1")
    # A role change keeps the session; a new password ends it.
    assert call(sandbox, admin, "/api/set-user",
                {"name": "eve", "role": "viewer"}) == SUCCESS
    assert call(sandbox, eve, "/api/start-mic-check") == (403, FORBIDDEN)
    assert call(sandbox, admin, "/api/set-user",
                {"name": "eve", "role": "viewer", "password": "e2"}) == SUCCESS
    assert not alive(sandbox, eve) and alive(sandbox, bob)
    assert request(sandbox, "POST", "/api/login",
                   '{"username":"eve","password":"e1"}') == (401, "")
    eve = login(sandbox, "eve", "e2")
    assert call(sandbox, admin, "/api/delete-user", {"name": "eve"}) == SUCCESS
    assert not alive(sandbox, eve)
    # The built-in administrator's password: every one of its sessions ends,
    # the named users' go on.
    assert call(sandbox, admin, "/api/change-password",
                {"old_password": "pw", "new_password": "n3w"}) == SUCCESS
    assert not alive(sandbox, admin) and not alive(sandbox, other_admin)
    assert alive(sandbox, bob)
    assert alive(sandbox, login(sandbox, "boss", "n3w"))


def test_at_most_64_sessions_the_idlest_ends(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    tokens = [login(sandbox, "boss", "pw") for _ in range(64)]
    # All in use, the first most recently: the second is the idlest.
    for token in tokens[1:] + tokens[:1]:
        assert alive(sandbox, token)
    newest = login(sandbox, "boss", "pw")
    assert not alive(sandbox, tokens[1])
    assert all(alive(sandbox, t) for t in [tokens[0], newest] + tokens[2:])
    svc.stop()
    stored = json.loads(sandbox.read("/etc/hallorn/sessions.json"))
    assert len(stored["sessions"]) == 64
    svc = start(sandbox, bin_dir, conf=None)
    assert alive(sandbox, newest)
    print(f"\nRSS with 64 sessions, idle: "
          f"{sandbox_mod.status_kib(svc, 'VmRSS')} KiB")


USER_CASES = [
    # (body, expected status, message or None)
    ({"name": "op.1_x-Y", "role": "operator", "password": "p"}, 200, None),
    ({"name": "op.1_x-Y", "role": "viewer"}, 200, None),
    ({"name": "new", "role": "viewer"}, 400, "password required"),
    ({"name": "", "role": "viewer", "password": "p"}, 400,
     "invalid user name"),
    ({"name": "a b", "role": "viewer", "password": "p"}, 400,
     "invalid user name"),
    ({"name": "x" * 33, "role": "viewer", "password": "p"}, 400,
     "invalid user name"),
    ({"name": "x" * 32, "role": "viewer", "password": "p"}, 200, None),
    ({"name": "eve", "role": "root", "password": "p"}, 400, "invalid role"),
    # The built-in administrator is the administrator that always remains:
    # it can be neither demoted nor removed.
    ({"name": "boss", "role": "viewer", "password": "p"}, 400,
     "built-in administrator: use change-password"),
]


def test_users_names_roles_and_secrets(sandbox, bin_dir):
    conf = CONF.replace("[api]", "[account_info_1]\nusername=1000\n"
                        "passwd=sip-secret\nnat_password=nat-secret\n"
                        "[onvif]\nenable=yes\nusername=o\npassword=onvif-secret\n"
                        "[audio_collection]\nusername=c\npassword=coll-secret\n"
                        "[api]")
    start(sandbox, bin_dir, conf=conf)
    admin = login(sandbox, "boss", "pw")
    for body, status, message in USER_CASES:
        got_status, got = call(sandbox, admin, "/api/set-user", body)
        assert got_status == status, (body, got)
        if message:
            assert json.loads(got)["message"] == message, body
    assert call(sandbox, admin, "/api/delete-user", {"name": "boss"})[0] == 400
    assert call(sandbox, admin, "/api/delete-user", {"name": "nobody"})[0] == 400
    users = get_data(sandbox, admin, "/api/get-users")
    assert users == [{"name": "boss", "role": "admin", "builtin": True},
                     {"name": "op.1_x-Y", "role": "viewer", "builtin": False},
                     {"name": "x" * 32, "role": "viewer", "builtin": False}]
    stored = sandbox.read("/etc/hallorn/users.json")
    assert "pbkdf2-sha256$" in stored and '"p"' not in stored
    assert "users" not in sandbox.read("/etc/speaker.conf")
    mode = sandbox.run(["stat", "-c", "%a", "/etc/hallorn/users.json"])
    assert mode.stdout.strip() == "600"
    for n in range(30):
        add_user(sandbox, admin, f"u{n}", "viewer", "p")
    status, body = call(sandbox, admin, "/api/set-user",
                        {"name": "u33", "role": "viewer", "password": "p"})
    assert (status, json.loads(body)["message"]) == (400, "too many users")

    for name in ("u0", "u2"):
        assert call(sandbox, admin, "/api/delete-user",
                    {"name": name}) == SUCCESS
    add_user(sandbox, admin, "op", "operator", "o")
    add_user(sandbox, admin, "ad", "admin", "a")
    viewer, operator = login(sandbox, "u1", "p"), login(sandbox, "op", "o")
    named_admin = login(sandbox, "ad", "a")
    assert call(sandbox, viewer, "/api/get-users") == (403, FORBIDDEN)
    assert call(sandbox, operator, "/api/relay?action=on")[0] == 200
    assert call(sandbox, viewer, "/api/relay?action=on") == (403, FORBIDDEN)

    secrets = {"/api/get-sip-master-info": ("passwd", "nat_password"),
               "/api/get-onvif-info": ("password",),
               "/api/get-collection": ("password",)}
    shown = {path: get_data(sandbox, named_admin, path) for path in secrets}
    assert shown["/api/get-sip-master-info"]["passwd"] == "sip-secret"
    assert shown["/api/get-onvif-info"]["password"] == "onvif-secret"
    assert shown["/api/get-collection"]["password"] == "coll-secret"
    for token in (viewer, operator):
        for path, fields in secrets.items():
            data = get_data(sandbox, token, path)
            for field in fields:
                assert data[field] == "", (path, field)
            # Everything else is as an administrator sees it.
            assert {k: v for k, v in data.items() if k not in fields} == \
                {k: v for k, v in shown[path].items() if k not in fields}


def test_every_row_refuses_the_roles_below_its_own(sandbox, bin_dir):
    """The route table walked from below: a role under a row's least role
    is answered 403 from the request head (no handler runs); the rows'
    roles at and above their least role are the router unit test's."""
    start(sandbox, bin_dir, conf=CONF.replace("model=X1", "model=PW84-R"))
    admin = login(sandbox, "boss", "pw")
    add_user(sandbox, admin, "v", "viewer", "v")
    add_user(sandbox, admin, "o", "operator", "o")
    tokens = {"viewer": login(sandbox, "v", "v"),
              "operator": login(sandbox, "o", "o")}
    rank = {"viewer": 1, "operator": 2, "admin": 3}
    roles = api_description.route_roles()
    assert len(roles) > 120
    # An administrator's API key: every row but those of sessions only.
    status, body = call(sandbox, admin, "/api/create-api-key",
                        {"name": "walk", "role": "admin"})
    assert status == 200, body
    admin_key = json.loads(body)["data"]["key"]
    sessions_only = api_description.route_sessions_only()
    refused = 0
    for method, path in sorted(sessions_only):
        got = request(sandbox, method, path + "?walk=1", "{}",
                      token=admin_key, host=HOST)
        assert got == (403, FORBIDDEN), (method, path, got)
    for (method, path), least in sorted(roles.items()):
        for role, token in tokens.items():
            if rank[role] >= rank[least]:
                continue
            # A query string: public routes then ask for a token as well.
            got = request(sandbox, method, path + "?walk=1", "{}",
                          token=token, host=HOST)
            assert got == (403, FORBIDDEN), (method, path, role, got)
            refused += 1
    assert refused > 100
    # Below the role the session goes on.
    assert alive(sandbox, tokens["viewer"])


def test_api_keys_life_cycle(sandbox, bin_dir):
    conf = CONF.replace("[api]", "[account_info_1]\nusername=1000\n"
                        "passwd=sip-secret\n[api]")
    svc = start(sandbox, bin_dir, conf=conf)
    admin = login(sandbox, "boss", "pw")
    keys = {}
    for name, role in (("nightly", "operator"), ("wall", "viewer"),
                       ("deploy", "admin")):
        status, body = call(sandbox, admin, "/api/create-api-key",
                            {"name": name, "role": role})
        assert status == 200, body
        data = json.loads(body)["data"]
        assert data["name"] == name and data["role"] == role
        assert data["key"].startswith("hk_") and len(data["key"]) == 46
        keys[name] = data["key"]
    for body, message in (({"name": "a b", "role": "viewer"},
                           "invalid key name"),
                          ({"name": "x", "role": "root"}, "invalid role"),
                          ({"name": "wall", "role": "viewer"},
                           "key name in use")):
        status, got = call(sandbox, admin, "/api/create-api-key", body)
        assert (status, json.loads(got)["message"]) == (400, message)

    # Sent like a token; the role rules and hidden secrets apply as to a
    # session, and the account, key and certificate routes stay closed.
    assert get_data(sandbox, keys["wall"], "/api/get-sip-master-info")[
        "passwd"] == ""
    assert get_data(sandbox, keys["deploy"], "/api/get-sip-master-info")[
        "passwd"] == "sip-secret"
    assert call(sandbox, keys["wall"], "/api/relay?action=on") == \
        (403, FORBIDDEN)
    assert call(sandbox, keys["nightly"], "/api/relay?action=on")[0] == 200
    assert get_data(sandbox, keys["nightly"], "/api/get-current-user") == \
        {"name": "nightly", "role": "operator", "api_key": True}
    for path, body in (("/api/get-api-keys", None),
                       ("/api/create-api-key", {"name": "y", "role": "admin"}),
                       ("/api/get-users", None),
                       ("/api/change-password",
                        {"old_password": "pw", "new_password": "x"}),
                       ("/api/get-certificate", None)):
        assert call(sandbox, keys["deploy"], path, body) == (403, FORBIDDEN)

    listed = get_data(sandbox, admin, "/api/get-api-keys")
    assert [(k["name"], k["role"]) for k in listed] == [
        ("nightly", "operator"), ("wall", "viewer"), ("deploy", "admin")]
    assert all(set(k) == {"name", "role", "created", "last_used",
                          "last_address"} for k in listed)
    used = {k["name"]: k for k in listed}
    assert used["nightly"]["last_used"] >= used["nightly"]["created"] > 0
    assert used["nightly"]["last_address"] == "127.0.0.1"

    # Kept across a restart as digests only, 0600; a deleted key is refused
    # at once and after the restart.
    assert call(sandbox, admin, "/api/delete-api-key",
                {"name": "wall"}) == SUCCESS
    assert call(sandbox, keys["wall"], "/api/version") == (401, UNAUTHORIZED)
    status, got = call(sandbox, admin, "/api/delete-api-key", {"name": "wall"})
    assert (status, json.loads(got)["message"]) == (400, "no such key")
    svc.stop()
    stored = sandbox.read("/etc/hallorn/api-keys.json")
    assert not any(k[3:] in stored for k in keys.values())
    mode = sandbox.run(["stat", "-c", "%a", "/etc/hallorn/api-keys.json"])
    assert mode.stdout.strip() == "600"
    start(sandbox, bin_dir, conf=conf)
    assert alive(sandbox, keys["nightly"]) and alive(sandbox, keys["deploy"])
    assert not alive(sandbox, keys["wall"])
    admin = login(sandbox, "boss", "pw")
    assert [k["name"] for k in get_data(sandbox, admin,
                                        "/api/get-api-keys")] == \
        ["nightly", "deploy"]
    for n in range(30):
        assert call(sandbox, admin, "/api/create-api-key",
                    {"name": f"k{n}", "role": "viewer"})[0] == 200
    status, got = call(sandbox, admin, "/api/create-api-key",
                       {"name": "k31", "role": "viewer"})
    assert (status, json.loads(got)["message"]) == (400, "too many keys")
