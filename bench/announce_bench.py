#!/usr/bin/python3
"""Spoken announcements: what synthesis costs and how fast an announcement
reaches the device's player.

1. The synthesising program alone (`hallorn -synthesize`, the program the
   service starts for each rendering): wall time and peak RSS for texts of
   100, 300 and 1,000 characters in English and Chinese, REPEAT runs each;
   time per 100 characters and seconds of speech per second of work.
2. In the test sandbox with a real Redis: from POST /api/play-announcement
   to the URL-player command on api-channel, p50 and p99 over COUNT
   requests, for new texts (rendered) and for a text rendered before (from
   the spool); each announcement is stopped before the next so that none
   waits for the one before it to end. The service's RSS before and after.

Build with -DCMAKE_BUILD_TYPE=Release for figures.

    bench/announce_bench.py [build-rel/bin]
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import sandbox as sandbox_mod  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "5"))
COUNT = int(os.environ.get("COUNT", "40"))
CONF = ("[system]\nmodel=X1\naccess_type=0\nlanguage=en\n"
        "[api]\nauth_enable=yes\nplayer_enable=yes\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
ENGLISH = ("The building closes in fifteen minutes. Please make your way to "
           "the nearest exit and take your belongings with you. ")
CHINESE = "大楼将在十五分钟后关闭，请带好随身物品，从最近的出口离开。谢谢合作。"


def text_of(source, length):
    return (source * (length // len(source) + 1))[:length]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


def synthesis(bin_dir):
    print("1. The synthesising program (wall ms; peak RSS; speech seconds)")
    with tempfile.TemporaryDirectory() as tmp:
        for language, voice, source in (("en", "en", ENGLISH),
                                        ("zh", "cmn", CHINESE)):
            per100 = []
            for length in (100, 300, 1000):
                text = pathlib.Path(tmp, "text.txt")
                text.write_text(text_of(source, length))
                walls, peaks = [], []
                for n in range(REPEAT):
                    wav = pathlib.Path(tmp, f"{language}{length}-{n}.wav")
                    start = time.monotonic()
                    child = subprocess.Popen(
                        [str(bin_dir / "hallorn"), "-synthesize", voice,
                         "150", "50", str(text), str(wav)])
                    _, status, usage = os.wait4(child.pid, 0)
                    walls.append(time.monotonic() - start)
                    peaks.append(usage.ru_maxrss)
                    assert status == 0, status
                size = wav.stat().st_size
                speech = (size - 44) / 2 / 22050
                wall = statistics.median(walls)
                per100.append(wall / length * 100)
                print(f"   {language} {length:5d} chars: {wall * 1000:7.1f} ms "
                      f"(min {min(walls) * 1000:.1f}), peak RSS "
                      f"{max(peaks) / 1024:.1f} MiB, {speech:5.1f} s of speech "
                      f"({speech / wall:.0f}x real time)")
            print(f"   {language}: {per100[-1] * 1000:.1f} ms per 100 characters "
                  "at 1,000 characters (including the program's start)")


def call(sb, method, path, body=None, token=None):
    conn = sb.http(80)
    headers = {"Authorization": token} if token else {}
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return json.loads(data)


def rss_kb(sb, pid):
    for line in sb.read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def latency(bin_dir):
    print(f"2. Request to the URL-player command ({COUNT} each)")
    with tempfile.TemporaryDirectory() as work, \
            sandbox_mod.Sandbox(pathlib.Path(work) / "sb",
                                binds=[bin_dir]) as sb:
        sb.start_redis()
        sb.write("/etc/speaker.conf", CONF)
        svc = sb.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
        sb.wait_port(80, process=svc, timeout=30)
        token = call(sb, "POST", "/api/login",
                     {"username": "boss", "password": "pw"})["data"]["token"]
        redis = sb.redis()
        start_rss = rss_kb(sb, svc.pid)

        def one(text):
            redis.command("DEL", "api-channel")
            start = time.monotonic()
            reply = call(sb, "POST", "/api/play-announcement",
                         {"text": text, "language": "en"}, token)
            assert reply["status"] == "success", reply
            got = redis.command("BRPOP", "api-channel", "30")
            took = time.monotonic() - start
            assert got and "urlplayer" in str(got[1]), got
            call(sb, "POST", "/api/stop-announcement", {}, token)
            return took

        misses = [one(f"Announcement {n}. " + text_of(ENGLISH, 80))
                  for n in range(COUNT)]
        one("Announcement again. " + text_of(ENGLISH, 80))
        hits = [one("Announcement again. " + text_of(ENGLISH, 80))
                for _ in range(COUNT)]
        end_rss = rss_kb(sb, svc.pid)
        print(f"   rendered (100 characters): p50 {pct(misses, .5):.1f} ms, "
              f"p99 {pct(misses, .99):.1f} ms")
        print(f"   from the spool:            p50 {pct(hits, .5):.1f} ms, "
              f"p99 {pct(hits, .99):.1f} ms")
        print(f"   service RSS {start_rss} kB before, {end_rss} kB after "
              f"{2 * COUNT + 1} announcements")


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                           ROOT / "build-rel" / "bin").resolve()
    print("load:", os.getloadavg())
    synthesis(bin_dir)
    latency(bin_dir)
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
