"""The audio slots against the running service, in a small slot folder:
the slots' states through uploads, resets and failed uploads as one table,
the free space, and the play command on the bus."""
import json
import struct
import time
from urllib.parse import quote

import pytest

from test_auth import api_commands, login
from test_upgrade import (BOUNDARY, MIB, curl_upload, cut_upload, file_part,
                          form, get, listing, post, small_tmpfs, value_part)

CONF = ("[system]\nmodel=X1\naccess_type=0\n"
        "[secret]\nui_username=boss\nui_password=pw\n")
SLOTS = "/oem/audio"
TONE = "/usr/share/baresip/bells_music_tone.wav"
TONE_BYTES = b"RIFF default tone"
OK = (200, b'{"status":"ok"}\n')
SUCCESS = (200, b'{"status":"success"}\n')
NO_MEMORY = (500, b'{"message":"No memory enough!",'
                  b'"status":"internal error"}\n')
FORMFILE_ERROR = (500, b'{"message":"FormFile error",'
                       b'"status":"internal error"}\n')
SMALL = b"RIFF small upload"
SMALL2 = b"RIFF second small upload"
BIG = bytes(range(251)) * (2 * MIB // 251)  # over the 1 MiB memory budget
TOO_BIG = b"t" * (3 * MIB)


@pytest.fixture
def service(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.write(TONE, TONE_BYTES)
    small_tmpfs(sandbox, SLOTS, "4m")
    for n in (1, 3, 5):
        sandbox.run(["ln", "-s", TONE, f"{SLOTS}/{n}.wav"], check=True)
    sandbox.write(f"{SLOTS}/2.wav", b"RIFF custom two")
    sandbox.write("/etc/speaker.conf", CONF)
    svc = sandbox.spawn([str(bin_dir / "hallorn"), "-configPath", "/etc/"])
    sandbox.wait_port(80, process=svc, timeout=30)
    return svc, login(sandbox, "boss", "pw")


def upload(index, content, query=""):
    # The index after the file.
    return lambda sb, token: post(sb, "/api/upload-audio" + query,
                                  form(file_part(content, "tone.wav"),
                                       value_part("index", str(index))),
                                  token)[:2]


def reset(index):
    return lambda sb, token: post(sb, "/api/delete-audio",
                                  json.dumps({"index": index}).encode(),
                                  token, "application/json")[:2]


def cut(index):
    def run(sb, token):
        body = form(file_part(b"c" * (MIB + 200_000), "tone.wav"),
                    value_part("index", index))
        cut_upload(sb, "/api/upload-audio", token, len(body),
                   body[:MIB + 100_000])
        # The handler learns of it on its next read.
        deadline = time.monotonic() + 10
        while any(f.startswith(".") for f in listing(sb, SLOTS)):
            assert time.monotonic() < deadline, listing(sb, SLOTS)
            time.sleep(0.05)
        return None
    return run


def too_big(*extra):
    def run(sb, token):
        sb.write("/test/big.wav", TOO_BIG)
        return curl_upload(sb, "/api/upload-audio", token, "/test/big.wav",
                           ["-F", "index=5", *extra])
    return run


def no_file(sb, token):
    return post(sb, "/api/upload-audio", form(value_part("index", "4")),
                token)[:2]


# Each step, its reply and then: the five slot states, the bytes of the
# slots that hold a file, the extra entries of the slot folder.
D = TONE_BYTES
STEPS = [
    ("start", None, None, (1, 0, 1, 0, 1), {2: b"RIFF custom two"}),
    ("upload over a link", upload(1, SMALL), OK, (0, 0, 1, 0, 1),
     {1: SMALL, 2: b"RIFF custom two"}),
    ("reset a file", reset(2), SUCCESS, (0, 1, 1, 0, 1), {1: SMALL}),
    ("spooled upload", upload(3, BIG), OK, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG}),
    ("no room", too_big(), NO_MEMORY, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG}),
    ("no room, length unknown", too_big("-H", "Transfer-Encoding: chunked"),
     NO_MEMORY, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG}),
    ("client gone", cut("1"), None, (0, 1, 0, 0, 1), {1: SMALL, 3: BIG}),
    ("no file part", no_file, FORMFILE_ERROR, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG}),
    ("upload to a missing slot", upload(4, SMALL), OK, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG, 4: SMALL}),
    ("index in the query first", upload(6, SMALL2, "?index=4"), OK,
     (0, 1, 0, 0, 1), {1: SMALL, 3: BIG, 4: SMALL2}),
    ("slot outside 1-5", upload(7, SMALL), FORMFILE_ERROR, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG, 4: SMALL2}),
    ("reset outside 1-5", reset(7), SUCCESS, (0, 1, 0, 0, 1),
     {1: SMALL, 3: BIG, 4: SMALL2}),
    ("reset an upload", reset(3), SUCCESS, (0, 1, 1, 0, 1),
     {1: SMALL, 4: SMALL2}),
]


def test_slot_states(sandbox, service):
    svc, token = service
    free = int(sandbox.run(["python3", "-c", "import os; s = os.statvfs("
                            "'/oem'); print(s.f_bfree * s.f_bsize)"]).stdout)
    for name, step, reply, states, files in STEPS:
        if step is not None:
            got = step(sandbox, token)
            assert reply is None or got == reply, name
        status, body, _ = get(sandbox, "/api/get-audio-info", token)
        data = json.loads(body)["data"]
        assert (status, data) == (200, {
            **{f"audio{n}": bool(s) for n, s in enumerate(states, 1)},
            "diskFree": free}), name
        # Files hold their bytes, links lead to the tone, and nothing else
        # is left in the folder (no spool file of a failed upload).
        want = sorted({f"{n}.wav" for n in files} |
                      {f"{n}.wav" for n, s in enumerate(states, 1) if s})
        assert listing(sandbox, SLOTS) == want, name
        for n, content in files.items():
            assert sandbox.read(f"{SLOTS}/{n}.wav", text=False) == content, \
                name
        for n, s in enumerate(states, 1):
            if s:
                link = sandbox.run(["readlink", f"{SLOTS}/{n}.wav"]).stdout
                assert link.strip() == TONE, name
        assert sandbox.read(TONE, text=False) == TONE_BYTES, name
    log = svc.stderr()
    assert log.count("upload audio: no space") == 2
    assert log.count("upload audio: client gone") == 1


def pcm_wav(rate, seconds, channels=1):
    data = bytes(int(rate * seconds) * 2 * channels)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels,
                        2 * channels, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


def test_slot_facts(sandbox, service):
    """Each slot's file, size and length, read from the device."""
    _, token = service
    sandbox.write(TONE, pcm_wav(8000, 1.5))
    sandbox.write(f"{SLOTS}/2.wav", pcm_wav(22050, 2, channels=2))
    sandbox.run(["rm", f"{SLOTS}/3.wav", f"{SLOTS}/5.wav"], check=True)
    sandbox.write(f"{SLOTS}/3.wav", b"ID3 not a wave")
    status, body, _ = get(sandbox, "/api/get-audio-slots", token)
    assert status == 200
    slots = json.loads(body)["data"]
    assert [(s["index"], s["file"], s["is_default"], s["present"])
            for s in slots] == [
        (1, "bells_music_tone.wav", True, True), (2, "2.wav", False, True),
        (3, "3.wav", False, True), (4, "4.wav", False, False),
        (5, "5.wav", False, False)]
    assert (slots[0]["size"], slots[0]["seconds"]) == (44 + 24000, 1.5)
    assert (slots[1]["size"], slots[1]["seconds"]) == (44 + 176400, 2.0)
    assert (slots[2]["seconds"], slots[2]["error"]) == (0, "not a WAV file")


def test_play_and_refused_bodies(sandbox, service):
    _, token = service
    assert post(sandbox, "/api/play-audio", b'{"index":3}', token,
                "application/json")[:2] == SUCCESS
    assert api_commands(sandbox) == [
        '{"type":"player","action":"start",'
        '"data":{"file":"3.wav","repeat":0,"volume":5}}']
    for path in ("/api/play-audio", "/api/delete-audio"):
        assert post(sandbox, path, b'{"index":"x"}', token,
                    "application/json")[:2] == (200, b"")
    assert len(api_commands(sandbox)) == 1
    assert listing(sandbox, SLOTS) == ["1.wav", "2.wav", "3.wav", "5.wav"]


def reply_head_before_body(sandbox, token, target, boundary, sent):
    """The reply head to an upload that announces 64 MiB but sends only
    `sent`: a reply comes only when the request is refused early."""
    with sandbox.connect(80, timeout=10) as s:
        s.sendall((f"POST {target} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1\r\nAuthorization: {token}\r\n"
                   f"Content-Type: multipart/form-data; boundary={boundary}"
                   f"\r\nContent-Length: {64 * MIB}\r\n\r\n").encode()
                  + sent)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            assert chunk, reply
            reply += chunk
    return reply


# Indexes that name none of the five slots, in the form and in the query.
NO_SLOTS = ["-7", "0", "6", "99999", "abc", "", " 3", "3.0", "1e0",
            "../1", "9223372036854775808"]


def test_only_the_library_slots_take_uploads(sandbox, service):
    _, token = service
    before = listing(sandbox, SLOTS)
    for index in NO_SLOTS:
        for query, value in (("?index=" + quote(index), "2"), ("", index)):
            got = post(sandbox, "/api/upload-audio" + query,
                       form(value_part("index", value),
                            file_part(SMALL, "tone.wav")), token)[:2]
            assert got == FORMFILE_ERROR, (index, query)
            assert listing(sandbox, SLOTS) == before, (index, query)
    # No index at all names no slot either.
    assert post(sandbox, "/api/upload-audio", form(file_part(SMALL, "t.wav")),
                token)[:2] == FORMFILE_ERROR
    assert listing(sandbox, SLOTS) == before
    assert sandbox.read(f"{SLOTS}/2.wav", text=False) == b"RIFF custom two"

    # An index in the query is refused before the body is read: the reply
    # comes although the announced body never does.
    reply = reply_head_before_body(
        sandbox, token, "/api/upload-audio?index=0", "b", b"")
    assert reply.startswith(b"HTTP/1.1 500 "), reply
    assert listing(sandbox, SLOTS) == before

    # So is an index in the form as soon as its part is read: the file part
    # after it is never spooled, although the body is still arriving.
    start = value_part("index", "0") + (
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; '
        f'filename="t.wav"\r\n\r\n').encode() + b"RIFF" * 1024
    reply = reply_head_before_body(
        sandbox, token, "/api/upload-audio", BOUNDARY, start)
    assert reply.startswith(b"HTTP/1.1 500 "), reply
    assert listing(sandbox, SLOTS) == before
    assert not [n for n in sandbox.run(["ls", "-a", SLOTS]).stdout.split()
                if n.startswith(".multipart-")]

    # The slots themselves still take uploads, from the form or the query.
    assert upload(5, SMALL)(sandbox, token) == OK
    assert upload("x", SMALL2, "?index=1")(sandbox, token) == OK
    assert sandbox.read(f"{SLOTS}/5.wav", text=False) == SMALL
    assert sandbox.read(f"{SLOTS}/1.wav", text=False) == SMALL2
