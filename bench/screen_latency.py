#!/usr/bin/python3
"""Latency of the screen: from an incoming-call event published on Redis to
the first byte of the display's first frame on the serial line, over a
number of calls (each closed before the next).

Runs hallorn as a PW84-R in the test sandbox (root, namespaces), with a
pseudo-terminal as /dev/ttyS0 whose reader stamps each read with the
monotonic clock the publisher uses too. The display's first frame of a new
text comes after the cancel of the text before it, whose own pauses take
60 ms (10 ms, then 50 ms before the scrolling-off frame); the figure
printed without them is the driver's own delay.

    bench/screen_latency.py [build/bin] [count]
"""
import json
import pathlib
import statistics
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402
from test_screen import CLOCK_PAGE, END, screen_line, start  # noqa: E402

RECORDS = "/test/screen.rec"
STAMPED = screen_line(RECORDS, stamped=True)
CANCEL_PAUSES = 0.060


def frames_with_times(raw):
    """(time of the read holding the frame's first byte, frame)."""
    out, stream, times = [], b"", []
    at = 0
    while at + 12 <= len(raw):
        t, n = struct.unpack_from("<dI", raw, at)
        data = raw[at + 12:at + 12 + n]
        at += 12 + n
        times.extend([t] * len(data))
        stream += data
    begin = 0
    while True:
        end = stream.find(END, begin)
        if end < 0:
            return out
        out.append((times[begin], stream[begin:end + len(END)]))
        begin = end + len(END)


def is_clock(frame):
    # Clock page controls (page 1) and its page change.
    return frame[3:5] == b"\x00\x01" or frame == CLOCK_PAGE


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build" / "bin").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        svc = start(sb, bin_dir, screen=STAMPED)
        time.sleep(7)  # the information page
        redis = sb.redis()
        path = sb.host_path(RECORDS)
        sent = []
        for i in range(count):
            sent.append(time.monotonic())
            redis.command("PUBLISH", "session-channel", json.dumps(
                {"type": "CALL_INCOMING", "peeruri": f"sip:{1000 + i}@h",
                 "peerdisplayname": f"Caller {i}"}))
            # The display name: no call display is configured.
            want = f"Caller {i}".encode("utf-16-be") + END
            deadline = time.monotonic() + 10
            while not any(want in f for _, f in
                          frames_with_times(path.read_bytes())):
                assert time.monotonic() < deadline, "no text frame"
                time.sleep(0.005)
            redis.command("PUBLISH", "session-channel", json.dumps(
                {"type": "CALL_CLOSED", "peeruri": f"sip:{1000 + i}@h"}))
            time.sleep(0.4)  # the close's frames
        frames = frames_with_times(path.read_bytes())
        svc.stop()
    latencies = []
    for t0 in sent:
        first = next(t for t, f in frames if t >= t0 and not is_clock(f))
        latencies.append(first - t0)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    median = statistics.median(latencies)
    print(f"{count} incoming calls: first frame byte after median "
          f"{median * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms; without the "
          f"cancel's {CANCEL_PAUSES * 1e3:.0f} ms of pauses: median "
          f"{(median - CANCEL_PAUSES) * 1e3:.2f} ms, p99 "
          f"{(p99 - CANCEL_PAUSES) * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
