"""The echo test streamed from the device (POST /api/ping), against the
running service in the sandbox's private network: loopback hosts answer, a
host on a silent link does not, a blackholed route cannot be sent to."""
import json
import re
import threading
import time

from test_auth import login, request, start

REPLY = re.compile(r"16 bytes from (\S+): icmp_seq=(\d) time=(\S+)")
DURATION = r"(0s|[1-9]\d*(\.\d*[1-9])?(ns|\u00b5s|ms|s))"
ROUND_TRIP = re.compile(
    r"round-trip min/avg/max/stddev = " + "/".join([DURATION] * 4))


def ping(sandbox, token, host, timeout=20, raw_lines=None):
    """Status, headers and the body's lines, each decoded from its JSON
    string with the seconds between the request and its arrival; the lines
    as sent go to raw_lines when given."""
    conn = sandbox.http(80, timeout=timeout)
    sent = time.monotonic()
    conn.request("POST", "/api/ping", body=json.dumps({"host": host}),
                 headers={"Authorization": token})
    reply = conn.getresponse()
    lines = []
    while raw := reply.readline():
        assert raw.endswith(b"\n"), raw
        if raw_lines is not None:
            raw_lines.append(raw)
        lines.append((time.monotonic() - sent, json.loads(raw)))
    conn.close()
    return reply.status, reply.headers, lines


def check_answered(lines, host, address):
    texts = [text for _, text in lines]
    assert texts[0] == f"PING {host} ({address}):"
    replies = [REPLY.fullmatch(text) for text in texts[1:5]]
    assert all(replies), texts
    assert [(m[1], m[2]) for m in replies] == [(address, str(i))
                                               for i in range(4)]
    for m in replies:
        assert re.fullmatch(DURATION, m[3]), m[3]
    assert texts[5:7] == [
        f"--- {host} ping statistics ---",
        "4 packets transmitted, 4 packets received, 0% packet loss"]
    assert ROUND_TRIP.fullmatch(texts[7]), texts[7]
    assert len(texts) == 8
    # Streamed as they come: the replies are a second apart.
    assert lines[4][0] - lines[0][0] > 2.5, lines


def test_loopback_answers_and_two_runs_keep_their_own_replies(
        sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    hosts = ["127.0.0.1", "127.0.0.1", "::1", "localhost"]
    results = [None] * len(hosts)

    raw = []

    def run(i):
        results[i] = ping(sandbox, token, hosts[i], raw_lines=raw)

    threads = [threading.Thread(target=run, args=(i,))
               for i in range(len(hosts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for host, result in zip(hosts, results):
        assert result is not None, host
        status, headers, lines = result
        assert status == 200
        assert headers["Content-Type"] == "application/json"
        assert headers["Transfer-Encoding"] == "chunked"
        address = "127.0.0.1" if host == "localhost" else host
        check_answered(lines, host, address)
    # Microseconds print with the micro sign itself, not an escape.
    assert not any(b"\\u00b5" in line for line in raw)
    svc.stop()
    assert 'msg="ping ' not in svc.stderr()


def test_silent_host_ends_after_eight_seconds(sandbox, bin_dir):
    # A link where nobody answers: the neighbour entry lets the requests
    # leave without address resolution, and nothing comes back.
    sandbox.add_interface("10.99.0.2/24")
    sandbox.run(["ip", "neigh", "replace", "10.99.0.9", "lladdr",
                 "02:00:00:00:00:01", "dev", "eth0"], check=True)
    start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    status, _, lines = ping(sandbox, token, "10.99.0.9")
    assert status == 200
    assert [text for _, text in lines] == [
        "PING 10.99.0.9 (10.99.0.9):",
        "--- 10.99.0.9 ping statistics ---",
        "4 packets transmitted, 0 packets received, 100% packet loss",
        "round-trip min/avg/max/stddev = 0s/0s/0s/0s"]
    assert lines[0][0] < 2
    assert 7.5 < lines[-1][0] < 12


def test_errors_end_the_stream_with_one_line(sandbox, bin_dir):
    sandbox.run(["ip", "route", "add", "blackhole", "10.98.0.0/16"],
                check=True)
    start(sandbox, bin_dir)
    token = login(sandbox, "boss", "pw")
    status, _, lines = ping(sandbox, token, "10.98.0.1")
    assert status == 200
    assert [text for _, text in lines] == [
        "PING 10.98.0.1 (10.98.0.1):", "PING error sendto: invalid argument"]
    # No name server is reachable from the sandbox: the resolver's own
    # failure follows the name.
    status, _, lines = ping(sandbox, token, "no-such-host.invalid")
    assert status == 200
    assert len(lines) == 1
    assert lines[0][1].startswith("PING error lookup no-such-host.invalid: ")
    # Host text reaches the stream only as a JSON string.
    raw = []
    status, _, lines = ping(sandbox, token, "<b>\n", raw_lines=raw)
    assert len(lines) == 1 and lines[0][1].startswith("PING error lookup <b>")
    assert raw[0].startswith(b'"PING error lookup \\u003cb\\u003e\\n')
    assert request(sandbox, "POST", "/api/ping", "{host:", token) == (
        400, '{"message":"decode ping failure","status":"bad request"}\n')
    assert request(sandbox, "POST", "/api/ping", '{"host":"127.0.0.1"}') == (
        401, '{"status":401}\n')
