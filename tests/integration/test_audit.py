"""The audit log: a record for each login, logout, ended session and change,
paged newest first across its rotated file, against the running service in
the sandbox."""
import json
import re
import time

from test_auth import UNAUTHORIZED, request, start
from test_sessions import FORBIDDEN, HOST, SUCCESS, add_user, call, get_data

LOG = "/userdata/hallorn/audit.csv"
ROTATED = LOG + ".1"
CONF_HANDLE = "/etc/scripts/conf_handle.sh"
EXPORTER = """#!/bin/sh
[ "$1" = export_json ] && printf '{"sip":"x"}\\n' > /tmp/conf
exit 0
"""
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def page(sandbox, token, number=1, limit=100):
    return get_data(sandbox, token,
                    f"/api/get-audit-log?page={number}&limit={limit}")


def wait_count(sandbox, token, count, newest_path=None, timeout=10):
    """The log's first page once it holds `count` records, the newest for
    `newest_path` when given (the writer runs behind the requests)."""
    deadline = time.monotonic() + timeout
    while True:
        data = page(sandbox, token)
        done = data["count"] == count and (
            newest_path is None or data["records"][0]["path"] == newest_path)
        if done or time.monotonic() > deadline:
            assert done, data
            return data
        time.sleep(0.05)


def login_as(sandbox, user, password, source=None):
    status, body = request(sandbox, "POST", "/api/login",
                           json.dumps({"username": user,
                                       "password": password}), source=source)
    return status, (json.loads(body)["data"]["token"] if status == 200
                    else None)


def test_each_kind_of_record(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.add_interface("10.99.0.2/24")
    sandbox.write(CONF_HANDLE, EXPORTER, mode=0o755)
    start(sandbox, bin_dir)
    expected = []  # oldest first: (event, user, role, address, method,
    #                path, status)
    local = "127.0.0.1"

    def record(*fields):
        expected.append(fields)

    status, admin = login_as(sandbox, "boss", "Adm1n-pass")
    assert status == 401
    record("login_failed", "boss", "", local, "POST", "/api/login", 401)
    admin = login_as(sandbox, "boss", "pw")[1]
    record("login", "boss", "admin", local, "POST", "/api/login", 200)
    add_user(sandbox, admin, "eve", "operator", "Eve-secret-9")
    record("request", "boss", "admin", local, "POST", "/api/set-user", 200)
    add_user(sandbox, admin, "bob", "viewer", "Bob-secret-7")
    record("request", "boss", "admin", local, "POST", "/api/set-user", 200)
    eve = login_as(sandbox, "eve", "Eve-secret-9")[1]
    record("login", "eve", "operator", local, "POST", "/api/login", 200)
    # A command answered later from the device bus; the query is left out.
    assert call(sandbox, eve, "/api/relay?action=on&duration=3") == \
        (200, '{"status":200}\n')
    record("request", "eve", "operator", local, "GET", "/api/relay", 200)
    # Refused by the token check: the caller as far as known.
    assert call(sandbox, eve, "/api/set-sip-master-info", {}) == \
        (403, FORBIDDEN)
    record("request", "eve", "operator", local, "POST",
           "/api/set-sip-master-info", 403)
    assert call(sandbox, None, "/api/set-volume", {}) == (401, UNAUTHORIZED)
    record("request", "", "", local, "POST", "/api/set-volume", 401)
    # Reads change nothing and leave no record; exports of secrets do.
    get_data(sandbox, admin, "/api/get-users")
    get_data(sandbox, eve, "/api/get-volume")
    assert call(sandbox, admin, "/api/check-tcpdump", {})[0] == 200
    assert call(sandbox, admin, "/api/conf-download-json")[0] == 200
    record("request", "boss", "admin", local, "GET",
           "/api/conf-download-json", 200)
    assert call(sandbox, eve, "/api/logout", {}) == SUCCESS
    record("logout", "eve", "operator", local, "POST", "/api/logout", 200)
    # A flood of wrong passwords from one address, then its refusal; the
    # name tried is kept as sent, a CSV field like any other.
    tried = 'mal,"lory'
    for _ in range(20):
        assert login_as(sandbox, tried, "guess", "10.99.0.2")[0] == 401
        record("login_failed", tried, "", "10.99.0.2", "POST",
               "/api/login", 401)
    assert login_as(sandbox, tried, "guess", "10.99.0.2")[0] == 429
    record("login_throttled", tried, "", "10.99.0.2", "POST",
           "/api/login", 429)
    # A session left idle past its time ends at its next use.
    assert call(sandbox, admin, "/api/set-session-settings",
                {"idle_timeout": 5, "max_lifetime": 3600}) == SUCCESS
    record("request", "boss", "admin", local, "POST",
           "/api/set-session-settings", 200)
    bob = login_as(sandbox, "bob", "Bob-secret-7")[1]
    record("login", "bob", "viewer", local, "POST", "/api/login", 200)
    idle_since = time.monotonic()
    while time.monotonic() - idle_since < 6:
        get_data(sandbox, admin, "/api/get-users")  # kept alive
        time.sleep(0.5)
    assert call(sandbox, bob, "/api/version") == (401, UNAUTHORIZED)
    record("session_expired", "bob", "viewer", "", "", "", 0)

    data = wait_count(sandbox, admin, len(expected))
    rows = data["records"]
    assert all(TIME.match(r["time"]) for r in rows)
    got = [(r["event"], r["user"], r["role"], r["address"], r["method"],
            r["path"], r["status"]) for r in rows]
    assert got == expected[::-1]
    # Pages cut the same list.
    second = page(sandbox, admin, 2, 5)
    assert second["count"] == len(expected)
    assert [r["path"] for r in second["records"]] == \
        [e[5] for e in expected[::-1][5:10]]
    assert page(sandbox, admin, 99, 5)["records"] == []
    # Below administrators the log is closed; neither a password nor a
    # token is ever in it.
    assert call(sandbox, login_as(sandbox, "eve", "Eve-secret-9")[1],
                "/api/get-audit-log") == (403, FORBIDDEN)
    text = sandbox.read(LOG)
    for secret in ("Adm1n-pass", "Eve-secret-9", "Bob-secret-7", "guess",
                   admin, eve, bob, "action=on"):
        assert secret not in text
    assert sandbox.run(["stat", "-c", "%a", LOG]).stdout.strip() == "600"


def change(sandbox, token):
    return call(sandbox, token, "/api/set-language", {"language": "en"})


def prefill(count):
    """`count` valid records of a former run, oldest first."""
    line = ("2026-01-01T00:00:{:02d}Z,request,old{:06d},admin,192.0.2.1,"
            "POST,/api/set-volume,200\n")
    return "".join(line.format(i % 60, i) for i in range(count))


def test_rotation_and_paging_across_both_files(sandbox, bin_dir):
    # So close to 1 MiB that the next record rotates the file.
    count = (1 << 20) // len(prefill(1))
    old = prefill(count)
    assert (1 << 20) - 40 < len(old) <= 1 << 20
    sandbox.write(LOG, old)
    start(sandbox, bin_dir)
    admin = login_as(sandbox, "boss", "pw")[1]
    for _ in range(4):
        assert change(sandbox, admin)[0] == 200
    data = wait_count(sandbox, admin, count + 5)
    assert sandbox.read(ROTATED) == old
    assert len(sandbox.read(LOG).splitlines()) == 5
    assert [r["event"] for r in data["records"][:5]] == ["request"] * 4 + [
        "login"]
    # A page that spans the new file and the rotated one, newest first.
    spanning = page(sandbox, admin, 2, 4)["records"]
    assert [r["user"] for r in spanning] == [
        "boss", f"old{count - 1:06d}", f"old{count - 2:06d}",
        f"old{count - 3:06d}"]
    last = page(sandbox, admin, count + 5, 1)["records"]
    assert last[0]["user"] == "old000000"
    # The next rotation drops the oldest file.
    sandbox.write(LOG, old)
    assert change(sandbox, admin)[0] == 200
    wait_count(sandbox, admin, count + 1, "/api/set-language")
    assert sandbox.read(ROTATED) == old


def test_a_failed_write_never_fails_the_request(sandbox, bin_dir):
    sandbox.run(["mkdir", "-p", LOG], check=True)
    svc = start(sandbox, bin_dir)
    admin = login_as(sandbox, "boss", "pw")[1]
    assert admin
    assert change(sandbox, admin)[0] == 200
    svc.wait_for("audit: open /userdata/hallorn/audit.csv")
    # The log itself cannot be read as records.
    assert call(sandbox, admin, "/api/get-audit-log?page=1&limit=5") == \
        (200, '{"status":400}\n')
    # Once the file can be written again, records go on.
    sandbox.run(["rmdir", LOG], check=True)
    assert change(sandbox, admin)[0] == 200
    wait_count(sandbox, admin, 1, "/api/set-language")
