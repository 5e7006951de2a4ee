"""Pages of the front end as an installer meets them, in headless Chromium
against the real service: the source priority of a device with no stored
order, holidays saved without "Add", a new scheduler event that plays, ping
stopped, a replaced audio slot asked first, Chinese without the device's
English words, the page's language kept in the browser while the device's
own is set on its page; axe-core clean in both languages. The development
configuration starts without a decoding error and offers its priority
table.

Screenshots (desktop and phone, both languages) are kept when
HALLORN_WEB_SHOTS names a folder."""
import json
import pathlib
import re
import struct

import pytest

from test_auth import login, request, start
from test_web import LOGO_PNG, front_end_ready, run_in_browser

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONF = ("[system]\nmodel=PW84-A\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n")
# A stored event naming a file that is no slot of the audio library.
SCHEDULE = ("[holidays]\ndata=\n[schedule_2]\nenable=no\nname=Bell\n"
            "s_year=2025\ns_month=01\ns_day=01\ne_year=2025\ne_month=12\n"
            "e_day=31\ns_hour=08\ns_min=00\ne_hour=08\ne_min=05\nweeks=135\n"
            "source=local\naudio_file=custom.mp3\nplay_times=1\nvolume=40\n"
            "priority=3\n")
CDR = ("2025-05-02,09:14:03,1,1001,1000,0,incoming,missed,remote hangup\n"
       "2025-05-02,09:20:11,1,1000,1002,42,outgoing,answered,local hangup\n")
OPERATIONS = ("2025-05-02 09:14:03,Call,Incoming,1001\n"
              "2025-05-02 09:14:20,Call,Closed,1001 remote hangup\n"
              "2025-05-02 09:30:00,Player,Play,3.wav\n"
              "2025-05-02 09:31:00,Relay,On,Duration:5\n"
              "2025-05-02 09:40:00,VolumeControl,FixedVolume,Volume:60\n"
              "2025-05-02 09:41:00,FUNCTION,Play IP Address,192.168.1.5\n")
# What must not be left in English on the Chinese record pages.
ENGLISH = re.compile(r"\b(idle|incoming|outgoing|missed|answered|remote hang"
                     r"|local hang|Call|Closed|Incoming|Play|Player|Relay|On"
                     r"|Duration|Volume|FixedVolume|VolumeControl|FUNCTION"
                     r"|static|offline|no)\b")


def wav(seconds: int, rate: int = 8000) -> bytes:
    """A silent 8-bit mono WAV file of the given length."""
    data = bytes([128]) * (rate * seconds)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate, 1, 8)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data"
            + struct.pack("<I", len(data)) + data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def section(text: str, name: str) -> str:
    return text.split(f"[{name}]")[1].split("\n[")[0]


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_pages_in_a_browser(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/audio", "/oem/etc", "/userdata",
                 "/usr/share/baresip"], check=True)
    # No stored priority order: the device answers its Get with nothing.
    sandbox.write("/oem/etc/volctrl.conf", "[volume]\nvolume_out=5\n"
                  "[priority]\nvalue=\n")
    sandbox.write("/oem/etc/schedule.conf", SCHEDULE)
    sandbox.write("/usr/share/baresip/bells_music_tone.wav", wav(3))
    for slot in (1, 3, 4, 5):
        sandbox.run(["ln", "-s", "/usr/share/baresip/bells_music_tone.wav",
                     f"/oem/audio/{slot}.wav"], check=True)
    sandbox.write("/oem/audio/2.wav", wav(2))  # uploaded earlier
    sandbox.write("/userdata/cdr.csv", CDR)
    sandbox.write("/userdata/system.csv", OPERATIONS)
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    svc, seen = run_in_browser(sandbox, bin_dir, CONF, "pages.mjs")
    steps = seen["steps"]
    assert seen["overflow"] == [], seen["overflow"]

    # Source priority: the default order, said so, no refusal; saved whole.
    pri = steps["priority"]
    assert pri["rows"] == ["SIP calls", "ONVIF", "Broadcast", "Multicast",
                           "Scheduled audio"], pri
    assert pri["note"] and pri["retry"] and pri["alerts"] == [], pri
    assert pri["saved"] == "Saved.", pri
    volctrl = sandbox.read("/oem/etc/volctrl.conf")
    stored = json.loads(section(volctrl, "priority").split("value=", 1)[1]
                        .splitlines()[0])
    assert [m["name"] for m in stored["mebers"]] == [
        "SIP", "ONVIF", "BROADCAST", "MULTICAST", "SCHEDULER-AUDIO"], stored
    assert [m["priority"] for m in stored["mebers"]] == [1, 2, 3, 4, 5]

    # Holidays: the date typed and saved without "Add" is stored; a date
    # typed in part is refused at its field.
    assert steps["holidaySaved"] == "Saved.", steps
    assert steps["holidayList"] == ["2025-12-25"], steps
    schedule = sandbox.read("/oem/etc/schedule.conf")
    assert json.loads(section(schedule, "holidays").split("data=", 1)[1]
                      .splitlines()[0]) == {"holidays": ["2025-12-25"]}
    assert steps["holidayPartial"] == {"error": "Enter a date.",
                                       "focused": "hol-date"}, steps

    # Scheduler: a new event plays (volume, slot, days); the stored file of
    # another event is kept; the first refused field is focused in view.
    sch = steps["scheduler"]
    assert sch["newVolume"] == "50", sch
    assert sch["slots"][:5] == ["1.wav", "2.wav", "3.wav", "4.wav",
                                "5.wav"], sch
    assert sch["storedChoice"] == "custom.mp3", sch
    assert sch["refused"] == {"focused": "ev-1-startTime", "inView": True,
                              "banner": []}, sch
    assert sch["zeroWarning"], sch
    assert sch["saved"] == "Saved.", sch
    assert sch["when"].endswith(", Mon–Fri"), sch
    event1 = section(schedule := sandbox.read("/oem/etc/schedule.conf"),
                     "schedule_1")
    for line in ("enable=yes", "name=Morning", "audio_file=3.wav",
                 "volume=50", "weeks=12345"):
        assert line in event1.splitlines(), (line, event1)
    assert "audio_file=custom.mp3" in section(schedule, "schedule_2")

    # Ping: the host refused at its field; a run stopped before its end.
    assert steps["pingRefused"] == {"error": "Enter a host name or an IPv4 "
                                    "address.", "focused": "ping-host"}, steps
    ping = steps["ping"]
    assert ping["stopped"] == "Stopped.", ping
    assert "packet loss" not in ping["lines"], ping

    # Audio: the default tone's facts; replacing an upload asks first, and
    # a refusal keeps the slot as it was.
    audio = steps["audio"]
    assert audio["defaultFacts"] == "23 KB · 0:03", audio
    assert audio["free"].startswith("Space left: ") and audio["free"][-2:] in (
        "MB", "GB"), audio
    assert "Replace" in audio["asked"] and "slot 2" in audio["asked"], audio
    assert audio["afterRefusal"] == "", audio
    assert audio["uploaded"] == "Slot 2 uploaded.", audio
    assert audio["uploadedFacts"] == "8 KB · 0:01", audio
    assert audio["stopped"] == "Playback stopped.", audio
    assert len(sandbox.read("/oem/audio/2.wav", text=False)) == 8044

    # Chinese: the records and the log pages carry no English status words,
    # the tab title follows; the page's choice leaves the device alone.
    zh = steps["chinese"]
    for page in ("calls", "operations"):
        left = ENGLISH.findall(zh[page])
        assert left == [], (page, left, zh[page])
    assert "对方挂断" in zh["calls"] and "未接" in zh["calls"], zh
    assert "音量: 60" in zh["operations"], zh
    assert zh["title"].startswith("通话记录"), zh
    assert zh["deviceAfterSwitch"] == "en", zh
    assert zh["afterReload"] == "操作日志", zh
    # The device's own language is changed on its page, and only there.
    assert zh["deviceAfterSettings"] == "zh", zh
    assert zh["deviceAfterSwitchBack"] == "zh", zh
    assert "language=zh" in section(sandbox.read("/etc/speaker.conf"),
                                    "system").splitlines()
    # Call records download like the operation log.
    assert steps["cdrDownload"] == {"name": "cdr.csv", "size": len(CDR)}, steps
    svc.stop()


def test_development_configuration_starts_clean(sandbox, bin_dir):
    """The development configuration's files load without a decoding error
    and give the source priority page a stored order."""
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/etc"], check=True)
    docs = ROOT / "docs" / "etc"
    for name, path in (("volctrl.conf", "/oem/etc/volctrl.conf"),
                       ("schedule.conf", "/oem/etc/schedule.conf")):
        sandbox.write(path, (docs / name).read_bytes())
    # The screen model's driver needs fonts; the checks here do not.
    conf = (docs / "speaker.conf").read_text().replace(
        "model=PW84-R", "model=PW84-A").replace(
        "ui_password=\n", "ui_password=pw\n")
    svc = start(sandbox, bin_dir, conf)
    token = login(sandbox, "admin", "pw")
    status, body = request(sandbox, "GET", "/api/get-volume-priority",
                           token=token)
    assert status == 200, body
    names = [m["name"] for m in json.loads(body)["data"]["mebers"]]
    assert names == ["SIP", "ONVIF", "BROADCAST", "MULTICAST",
                     "SCHEDULER-AUDIO"], names
    svc.stop()
    errors = [line for line in svc.stderr().splitlines()
              if "level=error" in line]
    assert errors == [], errors
