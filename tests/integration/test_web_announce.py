"""The Announce page of the web front end in headless Chromium, against the
real service (and its real synthesiser) with Redis in the sandbox: an empty
text stays at its field, a refusal of the device lands at its field, an
announcement goes out as the URL player's command and shows as playing
until it is stopped, a preview plays in the browser without reaching the
player, operators find the page and viewers do not, and a device whose
player API is off says so.

Screenshots (desktop and phone, English and Chinese) are kept when
HALLORN_WEB_SHOTS names a folder."""
import json

import pytest

from test_auth import api_commands
from test_web import LOGO_PNG, front_end_ready, run_in_browser

CONF = ("[system]\nmodel=SL-100\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n"
        "[api]\nauth_enable=yes\nplayer_enable=yes\n")


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_announce_page_in_a_browser(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/audio", "/oem/etc"], check=True)
    # Slot 1 holds a chime; slot 2 is empty.
    sandbox.run(["ln", "-s", "/usr/share/baresip/bells_music_tone.wav",
                 "/oem/audio/1.wav"], check=True)
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    svc, seen = run_in_browser(sandbox, bin_dir, CONF, "announce.mjs")
    assert seen["overflow"] == [], seen["overflow"]
    steps = seen["steps"]

    # In the menu with the audio pages; the voice follows the device.
    assert steps["menu"], steps
    assert steps["language"] == "en", steps["language"]
    # An empty text: refused at the field, focused, nothing sent.
    assert steps["emptyError"] == "Enter the text to speak.", steps
    assert steps["emptyFocus"] == "ann-text", steps
    assert steps["count"] == "0 / 1000 characters", steps["count"]
    # The device's own refusal (an empty chime slot) at its field.
    assert steps["chimeError"] == (
        "This slot of the audio library holds no sound."), steps
    # Sent: playing in the list (from the event stream), then stopped.
    assert steps["sent"].startswith("Announcement #"), steps["sent"]
    assert "building closes" in steps["playing"], steps["playing"]
    assert steps["stopped"] == "The announcement was stopped.", steps
    assert steps["afterStop"] == "Nothing is playing or waiting.", steps
    # The preview: a blob the browser's player reads, with a length.
    preview = steps["preview"]
    assert preview["src"].startswith("blob:"), preview
    assert preview["duration"] > 0.5, preview
    # Chinese: the page and the device's voice list.
    assert steps["zhTitle"] == "语音播报", steps["zhTitle"]
    # Operators and up.
    assert steps["operator"] == {"inMenu": True,
                                 "landed": "/audio/announce"}, steps
    assert steps["viewer"] == {"inMenu": False, "landed": "/"}, steps
    # The player API off: said plainly.
    assert steps["playerOff"] == (
        "Not announced: the player API of this device is switched off."), \
        steps["playerOff"]

    # On the bus: the chime refusal and the preview sent nothing; the two
    # announcements (each part of one names the same audio) played, and
    # each was stopped from the page, nothing played after.
    commands = [json.loads(c) for c in api_commands(sandbox)]
    players = [c for c in commands if c["type"] == "urlplayer"]
    actions = [c["action"] for c in players]
    assert actions[0] == "play" and actions[-1] == "stop", actions
    assert actions.count("stop") == 2, actions
    plays = [c["data"] for c in players if c["action"] == "play"]
    assert len({p["url"] for p in plays}) == 2, plays
    play = plays[0]
    assert play["duration"] == -1 and play["volume"] == 40, play
    assert play["url"].startswith(
        "http://127.0.0.1/api/get-announcement-audio?name="), play
    svc.stop()
