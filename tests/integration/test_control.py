"""Device-control endpoints end to end: requests to hallorn become command
envelopes on the Redis list api-channel."""
import collections
import http.client
import signal
import threading
import time

from test_auth import login, request as api_request

ALL_ON = ("[system]\nmodel=X1\naccess_type=0\n[api]\ncall_enable=yes\n"
          "relay_enable=1\nflasher_enable=yes\nplayer_enable=yes\n")
ALL_OFF = ("[system]\nmodel=X1\naccess_type=0\n[api]\ncall_enable=no\n"
           "relay_enable=true\nplayer_enable=0\n")

SECRET = "[secret]\nui_username=boss\nui_password=pw\n"

OK = '{"status":200}\n'
NOT_DELIVERED = '{"status":500}\n'
SUCCESS = (200, '{"status":"success"}\n')


def start(sandbox, bin_dir, conf):
    redis = sandbox.start_redis()
    sandbox.write("/etc/speaker.conf", conf)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, redis


def request(sandbox, path, method="GET", data=None):
    """Reply body of a request from 127.0.0.1 to Host 127.0.0.1 (no token
    needed), and what it pushed onto api-channel."""
    sandbox.redis_cli("DEL", "api-channel")
    args = ["curl", "-sS", "--max-time", "10", "-X", method]
    if data is not None:
        args += ["--data-binary", data]
    got = sandbox.run(args + ["http://127.0.0.1" + path])
    assert got.returncode == 0, got.stderr
    pushed = sandbox.redis_cli("LRANGE", "api-channel", "0", "-1")
    return got.stdout, pushed.splitlines()


CASES = [
    ("GET", "/api/relay?action=on&duration=5", OK,
     '{"type":"relay","action":"on","data":{"duration":5}}'),
    ("POST", "/api/relay?action=off&duration=5", OK,
     '{"type":"relay","action":"off","data":{"duration":0}}'),
    ("GET", "/api/sipphone?action=call&number=1001", '{"status":400}\n', None),
    ("POST", "/api/sipphone?action=call&number=%3C1001%3E&line=1", OK,
     '{"type":"sipphone","action":"call","data":'
     '{"number":"\\u003c1001\\u003e","line":"1"}}'),
    ("GET", "/api/sipphone?action=hangup", OK,
     '{"type":"sipphone","action":"hangup","data":{"number":"","line":""}}'),
    ("GET", "/api/flasher?action=blink", '{"status":404}\n', None),
    ("GET", "/api/flasher?action=alternately&duration=3&duration=4", OK,
     '{"type":"flasher","action":"alternately","data":{"duration":3}}'),
    ("GET", "/api/player?id=5&volume=150", OK,
     '{"type":"player","action":"","data":'
     '{"file":"alarm_tone0.wav","repeat":-1,"volume":100}}'),
    ("GET", "/api/urlplayer?action=play&url=rtp%3A%2F%2Fx", '{"status":403}\n',
     None),
    ("POST", "/api/urlplayer?action=play&url=http%253A%252F%252Fh%252Fs%253Fa"
     "%253D1%2526b%253D2", OK,
     '{"type":"urlplayer","action":"play","data":'
     '{"duration":-1,"volume":-1,"url":"http://h/s?a=1\\u0026b=2"}}'),
    ("GET", "/api/urlplayer?action=play&url=http%3A%2F%2Fx%25zz",
     '{"status":403}\n', None),
]


def test_requests_become_commands(sandbox, bin_dir):
    svc, _ = start(sandbox, bin_dir, ALL_ON)
    for method, path, reply, command in CASES:
        body, pushed = request(sandbox, path, method,
                               data="action=on" if method == "POST" else None)
        assert (body, pushed) == (reply, [command] if command else []), path
    # Methods outside the table reach the front end and push nothing.
    body, pushed = request(sandbox, "/api/relay?action=on", "PUT")
    assert pushed == [] and not body.startswith("{")
    assert "publish error" not in svc.stderr()


def test_switched_off_functions_refuse(sandbox, bin_dir):
    start(sandbox, bin_dir, ALL_OFF)
    for path in ("/api/sipphone?action=hangup", "/api/relay?action=on",
                 "/api/flasher?action=on", "/api/player?id=2",
                 "/api/urlplayer?action=stop"):
        assert request(sandbox, path) == ('{"status":403}\n', []), path


def test_commands_that_miss_the_bus_answer_500(sandbox, bin_dir):
    svc, redis = start(sandbox, bin_dir, ALL_ON + SECRET)
    token = login(sandbox, "boss", "pw")

    def self_test(path):
        return api_request(sandbox, "GET", path, token=token)

    assert request(sandbox, "/api/relay?action=on")[0] == OK  # pools a link
    assert self_test("/api/start-speaker-check") == SUCCESS
    redis.stop()
    for path in ("/api/relay?action=on", "/api/sipphone?action=answer",
                 "/api/flasher?action=off", "/api/player?id=3",
                 "/api/urlplayer?action=stop"):
        got = sandbox.run(["curl", "-sS", "--max-time", "10",
                           "http://127.0.0.1" + path])
        assert got.stdout == NOT_DELIVERED, path
    for path in ("/api/relay-check", "/api/flasher-check",
                 "/api/start-mic-check", "/api/stop-speaker-check"):
        assert self_test(path) == (200, NOT_DELIVERED), path
    # The markers say what the device was told: the microphone test never
    # started, the loudspeaker test was not stopped.
    assert not sandbox.exists("/tmp/.mic")
    assert sandbox.exists("/tmp/.speaker")
    svc.wait_for(r"level=error msg=\"publish error ")
    svc.wait_for(r"level=error msg=\"lpush error ")
    # Redis back: the very next command lands and is done.
    sandbox.start_redis()
    assert request(sandbox, "/api/relay?action=off") == (
        OK, ['{"type":"relay","action":"off","data":{"duration":0}}'])
    assert self_test("/api/relay-check") == (200, OK)
    assert self_test("/api/stop-speaker-check") == SUCCESS
    assert not sandbox.exists("/tmp/.speaker")


def test_redis_killed_under_load_leaves_the_service_answering(sandbox,
                                                              bin_dir):
    svc, redis = start(sandbox, bin_dir, ALL_ON)
    stop = threading.Event()
    replies, errors = collections.Counter(), []
    lock = threading.Lock()

    def load():
        conn = sandbox.http(80)
        while not stop.is_set():
            try:
                conn.request("GET", "/api/relay?action=on")
                reply = conn.getresponse()
                got = reply.status, reply.read().decode()
                with lock:
                    replies[got] += 1
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    errors.append(repr(e))
                conn.close()
                conn = sandbox.http(80)
        conn.close()

    def wait_for_reply(body, timeout=10):
        seen = replies[(200, body)]
        deadline = time.monotonic() + timeout
        while replies[(200, body)] < seen + 20:
            assert time.monotonic() < deadline, (body, replies, errors[-5:])
            time.sleep(0.05)

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        wait_for_reply(OK)
        redis.signal(signal.SIGKILL)
        redis.wait()
        wait_for_reply(NOT_DELIVERED)
        sandbox.start_redis()
        wait_for_reply(OK)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    assert svc.poll() is None, svc.stderr()[-4000:]
    assert set(replies) <= {(200, OK), (200, NOT_DELIVERED)}, replies
    # A server that drops a keep-alive connection may cost a retry; one that
    # died would refuse the new connection.
    assert not any("Refused" in e for e in errors), errors[-5:]
    assert request(sandbox, "/api/relay?action=off")[0] == OK
    # Whatever write to a dropped peer raises it, SIGPIPE is ignored.
    svc.signal(signal.SIGPIPE)
    assert request(sandbox, "/api/relay?action=off")[0] == OK
    assert svc.poll() is None
