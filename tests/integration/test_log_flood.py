"""Log lines that clients without a token cause with every request, against
the running service: a flood of refused requests and failed logins leaves a
bounded log, whose first lines are the lines of a single request and whose
counts of left-out lines add up to every request."""
import re
import threading
import time

from test_auth import start

# At most this many lines of one kind per second are written, then one
# line with the count of the others.
BURST = 5
KINDS = ("Unexpected error", "login", "decode")
LINE = re.compile(r'time="[^"]+" level=(\w+) msg=(.*)')
SUMMARY = re.compile(r'"(\d+) similar lines suppressed, the first: (.*)"')


def flood(sandbox, send, count, connections=4):
    """`count` requests over keep-alive connections; send(conn, i) makes
    request i and returns the reply's status."""
    statuses = []

    def worker(first):
        conn = sandbox.http(80, timeout=60)
        for i in range(first, count, connections):
            statuses.append(send(conn, i))
        conn.close()

    threads = [threading.Thread(target=worker, args=(n,))
               for n in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def call(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    reply = conn.getresponse()
    reply.read(1 << 16)
    return reply.status


def test_refused_requests_leave_a_bounded_log(sandbox, bin_dir):
    svc = start(sandbox, bin_dir)
    tokens = [None, "x.y.z", "Bearer abc", "eyJhbGciOiJub25lIn0.e30."]
    started = time.monotonic()
    refused = flood(sandbox, lambda conn, i: call(
        conn, "GET", "/api/get-volume",
        headers={"Authorization": tokens[i % 4]} if tokens[i % 4] else {}),
        10_000)
    logins = flood(sandbox, lambda conn, i: call(
        conn, "POST", "/api/login",
        body='{"username":"boss","password":"wrong"}' if i % 2 else "{",
        headers={"Content-Type": "application/json"}), 2_000)
    took = time.monotonic() - started
    assert refused == [401] * 10_000
    assert sorted(set(logins)) in ([400, 401], [400, 401, 429], [400, 429])
    flood_bytes = len(svc.stderr().encode())
    # Counts still held back come out at a stop.
    assert svc.stop() == 0
    log = svc.stderr()

    written = {kind: 0 for kind in KINDS}
    left_out = {kind: 0 for kind in KINDS}
    for line in log.splitlines():
        m = LINE.fullmatch(line)
        assert m, line
        level, msg = m.groups()
        summary = SUMMARY.fullmatch(msg)
        text = summary.group(2) if summary else msg.strip('"')
        kind = ("Unexpected error" if text.startswith("Unexpected error: ")
                else "login" if text == "login"
                else "decode" if level == "error" and "JSON" in text.upper()
                else None)
        if kind is None:
            continue
        if summary:
            left_out[kind] += int(summary.group(1))
        else:
            written[kind] += 1
    # Every refused request is in the log, written or counted.
    assert written["Unexpected error"] + left_out["Unexpected error"] == 10_000
    assert written["login"] + left_out["login"] == 2_000
    assert left_out["Unexpected error"] > 0
    # The lines written are the lines of single requests.
    assert re.search(r'^time="[^"]+" level=error msg="Unexpected error: '
                     r'[^"]+"$', log, re.M)
    assert re.search(r'^time="[^"]+" level=info msg=login$', log, re.M)
    # At most a burst and a count per kind and second, at most ~250 bytes
    # a line (a generous bound for these lines).
    windows = int(took) + 2
    assert written["Unexpected error"] <= BURST * windows
    assert flood_bytes <= windows * len(KINDS) * (BURST + 1) * 250 + 4096
    print(f"log: {flood_bytes} bytes for 10,000 refused requests and 2,000 "
          f"failed logins in {took:.1f} s")
