"""Device-control endpoints end to end: requests to hallorn become command
envelopes on the Redis list api-channel."""
import pytest

ALL_ON = ("[system]\nmodel=X1\naccess_type=0\n[api]\ncall_enable=yes\n"
          "relay_enable=1\nflasher_enable=yes\nplayer_enable=yes\n")
ALL_OFF = ("[system]\nmodel=X1\naccess_type=0\n[api]\ncall_enable=no\n"
           "relay_enable=true\nplayer_enable=0\n")

OK = '{"status":200}\n'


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


def test_bus_outage_is_only_logged(sandbox, bin_dir):
    svc, redis = start(sandbox, bin_dir, ALL_ON)
    assert request(sandbox, "/api/relay?action=on")[0] == OK  # pools a link
    redis.stop()
    got = sandbox.run(["curl", "-sS", "--max-time", "10",
                       "http://127.0.0.1/api/relay?action=on"])
    assert got.stdout == OK
    svc.wait_for(r"level=error msg=\"publish error ")
    # Redis back: the very next command lands.
    sandbox.start_redis()
    assert request(sandbox, "/api/relay?action=off") == (
        OK, ['{"type":"relay","action":"off","data":{"duration":0}}'])
