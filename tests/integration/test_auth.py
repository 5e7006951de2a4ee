"""Login, the token check and the factory self-tests, against the running
service in the sandbox with a real Redis."""
import json
import threading
import time

CONF = ("[system]\nmodel=X1\nui_model=Shown\naccess_type=0\n"
        "[api]\nauth_enable=yes\nrelay_enable=yes\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
UNAUTHORIZED = '{"status":401}\n'


def start(sandbox, bin_dir, conf=CONF):
    if conf is not None:
        sandbox.write("/etc/speaker.conf", conf)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc


def request(sandbox, method, path, body=None, token=None, source=None,
            host=None):
    conn = sandbox.http(80, source=source)
    headers = {}
    if token is not None:
        headers["Authorization"] = token
    if host is not None:
        headers["Host"] = host
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    out = reply.status, reply.read().decode()
    conn.close()
    return out


def login(sandbox, user, password):
    status, body = request(sandbox, "POST", "/api/login",
                           json.dumps({"username": user,
                                       "password": password}))
    assert status == 200, (status, body)
    data = json.loads(body)["data"]
    assert data["username"] == user
    return data["token"]


def api_commands(sandbox):
    """api-channel's commands, oldest first."""
    out = sandbox.redis_cli("LRANGE", "api-channel", "0", "-1")
    return list(reversed(out.splitlines())) if out else []


def test_control_paths_open_only_to_the_device_itself(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.add_interface("10.99.0.2/24")
    start(sandbox, bin_dir)
    relay = "/api/relay?action=on"
    local = sandbox.run(["curl", "-sS", "http://127.0.0.1" + relay]).stdout
    assert local == '{"status":200}\n'
    # Same Host header, but from another address of the device's networks.
    remote = sandbox.run(["curl", "-sS", "-w", " %{http_code}", "--interface",
                          "10.99.0.2", "-H", "Host: 127.0.0.1",
                          "http://10.99.0.2" + relay]).stdout
    assert remote == UNAUTHORIZED + " 401"
    assert request(sandbox, "GET", relay, source="10.99.0.2",
                   host="127.0.0.1") == (401, UNAUTHORIZED)
    # A port in the Host header is not the device's own form.
    assert request(sandbox, "GET", relay, host="127.0.0.1:80")[0] == 401
    assert api_commands(sandbox) == [
        '{"type":"relay","action":"on","data":{"duration":0}}']


def test_login_token_and_password_change(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    assert request(sandbox, "GET", "/api/version") == (401, UNAUTHORIZED)
    assert request(sandbox, "POST", "/api/login",
                   '{"username":"boss","password":"PW"}') == (401, "")
    token = login(sandbox, "boss", "pw")
    # Each login is a session of its own.
    other = login(sandbox, "boss", "pw")
    assert other != token
    assert request(sandbox, "GET", "/api/version", token=token)[0] == 200
    assert request(sandbox, "GET", "/api/version", token=other)[0] == 200
    assert request(sandbox, "GET", "/api/version",
                   token="Bearer " + token)[0] == 401

    # The token secret and the sessions are the device's own, private, and
    # outlive restarts.
    mode = sandbox.run(["stat", "-c", "%a %s", "/etc/hallorn/token.key"])
    assert mode.stdout.split() == ["600", "32"]
    svc.stop()
    svc = start(sandbox, bin_dir, conf=None)
    assert request(sandbox, "GET", "/api/version", token=token)[0] == 200

    assert request(sandbox, "POST", "/api/change-password",
                   '{"old_password":"pw","new_password":"n3w"}',
                   token=token) == (200, '{"status":"success"}\n')
    conf = sandbox.read("/etc/speaker.conf")
    assert "ui_password=pbkdf2-sha256$" in conf and "n3w" not in conf
    assert request(sandbox, "GET", "/api/version", token=token) == \
        (401, UNAUTHORIZED)
    fresh = login(sandbox, "boss", "n3w")
    assert request(sandbox, "GET", "/api/version", token=fresh)[0] == 200
    svc.stop()
    assert "n3w" not in svc.stderr()


def test_failed_login_flood_is_refused_per_address(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    wrong = '{"username":"boss","password":"guess"}'
    right = '{"username":"boss","password":"pw"}'
    codes = [request(sandbox, "POST", "/api/login", wrong)[0]
             for _ in range(25)]
    assert codes == [401] * 20 + [429] * 5
    # Refused without a look at the password.
    assert request(sandbox, "POST", "/api/login", right) == \
        (429, '{"status":429}\n')
    # Another address of the loopback network is a client of its own.
    assert request(sandbox, "POST", "/api/login", right,
                   source="127.0.0.2")[0] == 200
    svc.stop()
    warnings = [line for line in svc.stderr().splitlines()
                if "level=warning" in line and "failed logins" in line]
    assert len(warnings) == 1 and "127.0.0.1" in warnings[0], warnings


def test_self_tests_push_commands_and_keep_markers(sandbox, bin_dir):
    sandbox.start_redis()
    start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")

    def get(path):
        return request(sandbox, "GET", path, token=token)

    def markers():
        status, body = get("/api/mic-speaker-check")
        assert status == 200
        data = json.loads(body)
        assert data["status"] == "success"
        assert data["data"] == {
            "speaker_status": sandbox.exists("/tmp/.speaker"),
            "mic_status": sandbox.exists("/tmp/.mic")}
        return (data["data"]["speaker_status"], data["data"]["mic_status"])

    success = (200, '{"status":"success"}\n')
    assert request(sandbox, "GET", "/api/start-mic-check") == \
        (401, UNAUTHORIZED)
    assert markers() == (False, False)
    assert get("/api/start-speaker-check") == success
    assert markers() == (True, False)
    assert get("/api/start-mic-check") == success
    assert get("/api/start-mic-check") == success
    assert markers() == (True, True)
    assert get("/api/relay-check") == (200, '{"status":200}\n')
    assert get("/api/flasher-check") == (200, '{"status":200}\n')
    assert get("/api/stop-speaker-check") == success
    assert get("/api/stop-mic-check") == success
    assert get("/api/stop-mic-check") == success
    assert markers() == (False, False)
    assert api_commands(sandbox) == [
        '{"type":"player","action":"start","data":'
        '{"file":"bells_music_tone.wav","repeat":99999,"volume":50}}',
        '{"type":"sipphone","action":"auloopstart","data":{"number":"","line":""}}',
        '{"type":"sipphone","action":"auloopstart","data":{"number":"","line":""}}',
        '{"type":"relay","action":"on","data":{"duration":3}}',
        '{"type":"flasher","action":"alternately","data":{"duration":3}}',
        '{"type":"player","action":"stop","data":{"file":"","repeat":0,"volume":50}}',
        '{"type":"sipphone","action":"auloopstop","data":{"number":"","line":""}}',
        '{"type":"sipphone","action":"auloopstop","data":{"number":"","line":""}}',
    ]


def test_login_and_token_check_rates(sandbox, bin_dir):
    """Figures only: a login runs PBKDF2 on purpose, a token check does not."""
    start(sandbox, bin_dir)
    # Stored as a hash from here on, as after any change on the device.
    assert request(sandbox, "POST", "/api/change-password",
                   '{"old_password":"pw","new_password":"pw2"}',
                   token=login(sandbox, "boss", "pw"))[0] == 200
    body = '{"username":"boss","password":"pw2"}'

    def rate(method, path, body, token, seconds=3.0, workers=4):
        done = [0]
        lock = threading.Lock()
        stop = time.monotonic() + seconds

        def work():
            conn = sandbox.http(80)
            headers = {"Authorization": token} if token else {}
            while time.monotonic() < stop:
                conn.request(method, path, body=body, headers=headers)
                reply = conn.getresponse()
                reply.read()
                assert reply.status == 200
                with lock:
                    done[0] += 1
            conn.close()

        threads = [threading.Thread(target=work) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return done[0] / seconds

    logins = rate("POST", "/api/login", body, None)
    # After the logins: each one made a session and ended the idlest.
    token = login(sandbox, "boss", "pw2")
    checked = rate("GET", "/api/version", None, token)
    print(f"\nlogins/s: {logins:.0f}  token-checked requests/s: {checked:.0f}")
