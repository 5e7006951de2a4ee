"""The event pages of the web front end in headless Chromium, against the
real service with Redis, a mosquitto broker and a webhook receiver in the
sandbox: the dashboard follows a call from the event stream without polling,
the Events page shows a test event live, filters by type and holds events
while paused, and the MQTT and webhook pages save, send a test event and
never put a secret into an input.

Screenshots (desktop and phone, English and Chinese) are kept when
HALLORN_WEB_SHOTS names a folder."""
import hashlib
import hmac
import json

import pytest

from test_auth import login, request
from test_mqtt import broker
from test_web import LOGO_PNG, front_end_ready, run_in_browser
from test_webhooks import RECEIVER, received

SIP_USER, REALM = "1001", "pbx.example"
CONF = ("[system]\nmodel=SL-100\nui_model=SL-100 Loudspeaker\naccess_type=0\n"
        "language=en\nfirmware=1.0.0\n"
        "[secret]\nui_username=admin\nui_password=pw\n"
        f"[account_info_1]\nusername={SIP_USER}\nserver={REALM}\nenable=yes\n"
        "[multicast_player]\naddress2=rtp://@239.1.1.2:5004\nname2=Paging\n")


@pytest.mark.skipif(front_end_ready() is not None,
                    reason=str(front_end_ready()))
def test_event_pages_in_a_browser(sandbox, bin_dir):
    sandbox.start_redis()
    sandbox.stub_device_scripts()
    sandbox.run(["mkdir", "-p", "/oem/etc"], check=True)
    sandbox.write("/etc/logo/logo.png", LOGO_PNG)
    sandbox.write("/etc/logo/favicon.ico", LOGO_PNG)
    sandbox.write("/oem/etc/volctrl.conf",
                  "[volume]\nvolume_out=5\nvolume_in=3\nsip_volume=80\n"
                  "multicast_2_volume=60\n")
    # Account 1 registered, as the SIP user agent keeps it.
    sandbox.redis_cli("SET", f"baresip-reg-status-{SIP_USER}-{REALM}",
                      json.dumps({"status": "ok", "Cause": ""}))
    broker(sandbox)
    sandbox.write("/tmp/hook-status", "200")
    receiver = sandbox.spawn(["/usr/bin/python3", "-c", RECEIVER,
                              "/tmp/hooks.log", "/tmp/hook-status"],
                             name="receiver")
    sandbox.wait_port(9000, process=receiver)
    svc, seen = run_in_browser(sandbox, bin_dir, CONF, "events.mjs", f"{SIP_USER}@{REALM}")
    assert seen["overflow"] == [], seen["overflow"]
    steps = seen["steps"]

    # The dashboard: the caller at once, from the stream, with no status
    # route read in between.
    assert "Incoming call" in steps["banner"], steps["banner"]
    assert "2001" in steps["banner"] and "Front Door" in steps["banner"]
    assert "Ringing" in steps["sipWhileRinging"], steps["sipWhileRinging"]
    assert steps["pollsDuringCall"] == [], steps["pollsDuringCall"]
    assert steps["pollsAfterCall"] == [], steps["pollsAfterCall"]
    # Volumes say their scale; the groups their priority, unused ones empty.
    text = steps["dashboardText"]
    assert "Levels (0–9)" in text and "5 of 9" in text, text
    assert "Source volumes (0–100 %)" in text and "SIP calls80 %" in text
    rows = steps["groupRows"]
    assert steps["groupHead"] == ["Priority", "Group", "Volume (%)"], steps
    assert rows[1][0] == "2" and rows[1][2] == "60", rows
    assert rows[1][1].split() == ["Paging", "239.1.1.2:5004"], rows
    assert rows[0] == ["1", "Not in use", ""] and len(rows) == 9, rows
    # In Chinese, no English status word is left.
    zh = steps["dashboardZh"]
    assert "来电" in zh and "已注册" in zh, zh
    for word in ("Incoming", "Ringing", "Registered", "Offline", "Static",
                 "Not set", " min"):
        assert word not in zh, (word, zh)

    # The Events page.
    assert "Test" in steps["testEventLine"] and "admin" in steps["testEventLine"]
    filtered = steps["filtered"]
    assert filtered and all(c == "ev-call" for c in filtered), filtered
    assert steps["held"].startswith("Paused: 1 new"), steps["held"]
    assert steps["pausedShown"] == 0 and steps["resumedShown"] == 1, steps
    assert json.loads(steps["json"])["type"] == "test"

    # MQTT: checked in the browser, saved, connected, the test counted.
    assert steps["mqttBadPort"] == "Allowed: 1–65535.", steps["mqttBadPort"]
    assert steps["mqttSaved"] == "Saved.", steps["mqttSaved"]
    assert steps["mqttPassword"] == {"value": "",
                                     "placeholder": "(unchanged)"}
    assert steps["mqttSecretsAfterSave"] == []
    assert steps["mqttSecretsAfterReload"] == []
    assert steps["mqttBadge"].strip() == "Connected", steps["mqttBadge"]
    assert "→" in steps["mqttTest"], steps["mqttTest"]
    token = login(sandbox, "admin", "pw")
    code, text = request(sandbox, "GET", "/api/get-mqtt", token=token)
    stored = json.loads(text)["data"]
    assert stored["password_set"] and stored["qos"] == 1, stored
    assert "mqtt-pass-1" in sandbox.read("/etc/hallorn/mqtt.json")
    assert stored["topic_prefix"] == "site/speaker", stored

    # Webhooks: plain HTTP refused until allowed; the secret kept through a
    # second save that did not type it, and never shown.
    assert steps["hookHttpRefused"].startswith("Plain HTTP"), steps
    assert steps["hookSecret"] == {"value": "", "placeholder": "(unchanged)"}
    assert steps["hookSecretsShown"] == []
    assert steps["hookDelivered"] >= 1, steps["hookDelivered"]
    code, text = request(sandbox, "GET", "/api/get-webhooks", token=token)
    hooks = json.loads(text)["data"]
    assert hooks["retry_seconds"] == 20, hooks
    assert hooks["targets"][0]["types"] == ["test"], hooks
    delivery = received(sandbox, 1)[-1]
    want = "sha256=" + hmac.new(b"hook-secret-1", delivery["body"].encode(),
                                hashlib.sha256).hexdigest()
    assert delivery["signature"] == want, delivery
    assert json.loads(delivery["body"])["type"] == "test"
    svc.stop()
