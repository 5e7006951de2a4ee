"""Spoken announcements against the running service in the sandbox: real
synthesis in English and Chinese, the URL-player command with a URL that
serves exactly the rendered audio, one announcement after another, stop,
the cache, refusals that change nothing, and the events."""
import hashlib
import json
import struct
import time

from test_auth import CONF, api_commands, login, request, start

HOST = "speaker.local"
CONF_PLAYER = CONF.replace("relay_enable=yes\n",
                           "relay_enable=yes\nplayer_enable=yes\n")
SPOOL = "/tmp/hallorn-speech/"


def call(sandbox, token, method, path, body=None):
    status, text = request(sandbox, method, path,
                           None if body is None else json.dumps(body),
                           token=token, host=HOST)
    return status, json.loads(text)


def wav_facts(data: bytes):
    """(sample rate, seconds) of a canonical PCM WAV file."""
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt ", data[:16]
    fmt, channels, rate, _, _, bits = struct.unpack("<HHIIHH", data[20:36])
    assert (fmt, channels, bits) == (1, 1, 16)
    assert data[36:40] == b"data"
    size = struct.unpack("<I", data[40:44])[0]
    assert size == len(data) - 44
    return rate, size / 2 / rate


def commands_since(sandbox, before, count, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        got = [json.loads(c) for c in api_commands(sandbox)[before:]]
        if len(got) >= count:
            return got
        assert time.monotonic() < deadline, got
        time.sleep(0.05)


def make_wav(rate, seconds):
    """A mono 16-bit PCM WAV file of silence."""
    data = bytes(int(rate * seconds) * 2)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


def fetch(sandbox, url):
    got = sandbox.run(["curl", "-sS", "-o", "/tmp/fetched.wav", "-w",
                       "%{http_code}", url])
    assert got.stdout == "200", got
    return sandbox.read("/tmp/fetched.wav", text=False)


def cache_name(language, text, rate=150, pitch=50):
    key = f"{language}\n{rate}\n{pitch}\n{text}".encode()
    return hashlib.sha256(key).hexdigest()[:32] + ".wav"


def cached(sandbox):
    return sorted(sandbox.run(["ls", SPOOL]).stdout.split())


def test_speaks_in_turn_through_the_url_player(sandbox, bin_dir):
    sandbox.start_redis()
    start(sandbox, bin_dir, CONF_PLAYER)
    token = login(sandbox, "boss", "pw")

    # Refused requests answer at once and queue nothing.
    before = len(api_commands(sandbox))
    for body, message in (
            ({"text": ""}, "empty text"),
            ({"text": " \n "}, "empty text"),
            ({"text": "x" * 1001}, "text too long"),
            ({"text": "ring \u0007 bell"}, "invalid text"),
            ({"text": "hello", "language": "fr"}, "no voice for language"),
            ({"text": "hello", "chime": 9}, "invalid chime"),
            ({"text": "hello", "chime": 2}, "empty chime slot"),
            ({"text": "hello", "repeat": 4}, "invalid repeat"),
            ({"text": "hello", "volume": 101}, "invalid volume"),
            ({"text": "hello", "rate": 20}, "invalid rate")):
        assert call(sandbox, token, "POST", "/api/play-announcement",
                    body) == (400, {"message": message,
                                    "status": "bad request"}), body
    assert call(sandbox, token, "GET", "/api/get-announcements")[1][
        "data"] == []
    assert len(api_commands(sandbox)) == before
    # 1,000 characters are allowed (Chinese ones count as one each).
    assert call(sandbox, token, "POST", "/api/stop-announcement", {}) == (
        400, {"message": "no announcement playing", "status": "bad request"})
    assert call(sandbox, token, "POST", "/api/play-announcement",
                {"text": "好" * 1000, "language": "zh"})[0] == 200
    assert commands_since(sandbox, before, 1)[0]["action"] == "play"
    assert call(sandbox, token, "POST", "/api/stop-announcement",
                {})[0] == 200
    assert commands_since(sandbox, before + 1, 1)[0]["action"] == "stop"

    # A preview is the audio in the reply, and nothing is played.
    conn = sandbox.http(80)
    conn.request("POST", "/api/preview-announcement",
                 json.dumps({"text": "Hello.", "language": "en",
                             "repeat": 3}),
                 headers={"Authorization": token, "Host": HOST})
    reply = conn.getresponse()
    assert reply.status == 200
    assert reply.getheader("Content-Type") == "audio/wav"
    rate, previewed = wav_facts(reply.read())
    conn.close()
    assert rate == 22050 and 0.3 < previewed < 3
    assert len(api_commands(sandbox)) == before + 2

    # Two languages, a short and a longer text: one after another.
    texts = [("en", "Hello."),
             ("en", "The building closes in fifteen minutes. Please make "
                    "your way to the nearest exit."),
             ("zh", "大楼将在十五分钟后关闭，请前往最近的出口。")]
    before = len(api_commands(sandbox))
    ids = []
    for language, text in texts:
        status, reply = call(sandbox, token, "POST", "/api/play-announcement",
                             {"text": text, "language": language,
                              "volume": 70})
        assert status == 200, reply
        ids.append(reply["data"]["id"])
    assert ids == sorted(ids) and len(set(ids)) == 3
    listed = call(sandbox, token, "GET", "/api/get-announcements")[1]["data"]
    assert [a["id"] for a in listed][-3:] == ids

    seconds = []
    starts = []
    for n in range(3):
        command = commands_since(sandbox, before + n, 1, timeout=30)[0]
        starts.append(time.monotonic())
        assert command["type"] == "urlplayer" and command["action"] == "play"
        assert command["data"]["volume"] == 70
        assert command["data"]["duration"] == -1
        url = command["data"]["url"]
        prefix = "http://127.0.0.1/api/get-announcement-audio?name="
        assert url.startswith(prefix) and len(url) == len(prefix) + 48, url
        played = fetch(sandbox, url)
        rate, length = wav_facts(played)
        assert rate == 22050
        assert played == sandbox.read(SPOOL + cache_name(*texts[n]),
                                      text=False)
        seconds.append(length)
    # The longer English text lasts longer than the short one; each waited
    # for the one before it to end.
    assert seconds[1] > seconds[0] * 2, seconds
    assert starts[1] - starts[0] >= seconds[0] - 0.2, (starts, seconds)
    assert starts[2] - starts[1] >= seconds[1] - 0.2, (starts, seconds)

    # The same text again, after a chime from the audio library and twice:
    # played from the cache, not rendered again; the chime first, then the
    # speech, each part once the one before has had its time.
    chime = make_wav(8000, 0.5)
    sandbox.write("/oem/audio/1.wav", chime)
    files = cached(sandbox)
    before = len(api_commands(sandbox))
    assert call(sandbox, token, "POST", "/api/play-announcement",
                {"text": "Hello.", "language": "en", "repeat": 2,
                 "chime": 1})[0] == 200
    parts = []
    for n in range(3):
        parts.append(commands_since(sandbox, before + n, 1)[0])
        parts[-1]["at"] = time.monotonic()
    assert cached(sandbox) == files
    assert fetch(sandbox, parts[0]["data"]["url"]) == chime
    assert parts[1]["data"]["url"] == parts[2]["data"]["url"]
    assert wav_facts(fetch(sandbox, parts[1]["data"]["url"]))[1] == seconds[0]
    assert parts[1]["at"] - parts[0]["at"] >= 0.5 - 0.2
    assert parts[2]["at"] - parts[1]["at"] >= seconds[0] - 0.2
    command = parts[2]
    before += 2

    # Stop: the player stops, the events tell the story; the name is
    # served no more.
    assert call(sandbox, token, "POST", "/api/stop-announcement", {}) == (
        200, {"status": "success"})
    stop = commands_since(sandbox, before + 1, 1)[0]
    assert stop == {"type": "urlplayer", "action": "stop",
                    "data": {"duration": 0, "volume": 0, "url": ""}}
    gone = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                        command["data"]["url"]])
    assert gone.stdout == "404"
    events = call(sandbox, token, "GET",
                  "/api/get-events?types=announcement_started,"
                  "announcement_finished&limit=100")[1]["data"]["events"]
    finished = [e["data"] for e in events
                if e["type"] == "announcement_finished"]
    assert {"id": ids[0], "how": "played"} in finished
    assert finished[-1]["how"] == "stopped"
    started = [e["data"] for e in events
               if e["type"] == "announcement_started"]
    assert [s["id"] for s in started][-4:-1] == ids
    assert started[-3]["text"] == texts[1][1]


def test_the_audio_is_for_the_device_alone(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.add_interface("10.99.0.2/24")
    start(sandbox, bin_dir, CONF_PLAYER)
    token = login(sandbox, "boss", "pw")
    before = len(api_commands(sandbox))
    assert call(sandbox, token, "POST", "/api/play-announcement",
                {"text": "Testing.", "language": "en"})[0] == 200
    url = commands_since(sandbox, before, 1, timeout=30)[0]["data"]["url"]
    # Another host of the network, without a token: refused; a guessed
    # name: not found.
    remote = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w",
                          "%{http_code}", "--interface", "10.99.0.2",
                          url.replace("127.0.0.1", "10.99.0.2")])
    assert remote.stdout == "401", remote
    guessed = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w",
                           "%{http_code}", url[:-6] + "000000"])
    assert guessed.stdout == "404"
    # Without player_enable nothing is spoken (the URL player's status
    # reply).
    assert call(sandbox, token, "POST", "/api/update-value",
                {"section": "api", "key": "player_enable", "value": "no"}
                )[0] == 200
    assert call(sandbox, token, "POST", "/api/play-announcement",
                {"text": "Testing."}) == (200, {"status": 403})


def test_a_full_queue_answers_503(sandbox, bin_dir):
    """At most 8 wait for the synthesiser; the rest are told to come back
    and leave nothing behind."""
    import threading
    sandbox.start_redis()
    start(sandbox, bin_dir, CONF_PLAYER)
    token = login(sandbox, "boss", "pw")
    answers = []

    def send(n):
        conn = sandbox.http(80)
        text = f"Announcement number {n}. " + "Please listen carefully. " * 38
        conn.request("POST", "/api/play-announcement",
                     json.dumps({"text": text[:1000], "language": "en"}),
                     headers={"Authorization": token, "Host": HOST})
        reply = conn.getresponse()
        answers.append((reply.status, reply.getheader("Retry-After"),
                        json.loads(reply.read())))
        conn.close()

    threads = [threading.Thread(target=send, args=(n,)) for n in range(14)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    busy = [a for a in answers if a[0] == 503]
    taken = [a[2]["data"]["id"] for a in answers if a[0] == 200]
    assert busy and all(a[1] == "5" and a[2] == {"status": 503}
                        for a in busy), answers
    assert len(taken) + len(busy) == 14
    listed = call(sandbox, token, "GET", "/api/get-announcements")[1]["data"]
    assert sorted(a["id"] for a in listed) == sorted(taken)


def test_the_spool_keeps_the_32_latest(sandbox, bin_dir):
    """Renderings beyond 32 files go, least recently used first; one used
    again stays."""
    sandbox.start_redis()
    start(sandbox, bin_dir, CONF_PLAYER)
    token = login(sandbox, "boss", "pw")

    def preview(text):
        conn = sandbox.http(80)
        conn.request("POST", "/api/preview-announcement",
                     json.dumps({"text": text, "language": "en"}),
                     headers={"Authorization": token, "Host": HOST})
        reply = conn.getresponse()
        reply.read()
        conn.close()
        assert reply.status == 200

    texts = [f"Number {n}." for n in range(34)]
    for n, text in enumerate(texts):
        preview(text)
        if n == 31:  # 32 in the spool: the first is used again, from it
            preview(texts[0])
    names = cached(sandbox)
    assert len(names) == 32, names
    assert cache_name("en", texts[0]) in names
    assert cache_name("en", texts[1]) not in names
    assert cache_name("en", texts[2]) not in names
    assert cache_name("en", texts[33]) in names
